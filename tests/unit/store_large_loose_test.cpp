// A large loose object, mapped rather than read: its view's body is the object's bytes.
#include <gtest/gtest.h>

#include "core/store/object_view.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

std::string loose_file(ObjectKind kind, const std::string& body) {
  const Bytes header = hash::object_header(kind, body.size());
  return std::string(header.begin(), header.end()) + body;
}

class LargeLooseObject : public testing::StoreFixture {};

// Large enough to be mapped and to span several pieces of the read that checks it.
TEST_F(LargeLooseObject, LargeObjectReadsBackWhole) {
  std::string body((std::size_t{9} << 20) + 4097, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
  const Hash id = hash::object_id(ObjectKind::Chunk, to_bytes(body));
  const auto path = store->loose_path(id);
  std::filesystem::create_directories(path.parent_path());
  testing::write_text(path, loose_file(ObjectKind::Chunk, body));
  store.reset();
  auto s = Store::open(objects, fs::posix());
  ASSERT_TRUE(s);
  store.emplace(std::move(*s));
  auto view = store::view_object(*store, id);
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_EQ((*view)->kind(), ObjectKind::Chunk);
  EXPECT_TRUE(std::string(as_text((*view)->body())) == body);
}

}  // namespace
}  // namespace vek
