// A loose object checked a window at a time: the same verdict as the whole check, every byte
// of the file handed over once and in order, and a large mapped object read back whole after
// its pages were given back.
#include <gtest/gtest.h>

#include "core/store/loose_windows.hpp"
#include "core/store/object_view.hpp"
#include "core/store/pack_format.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

std::string loose_file(ObjectKind kind, const std::string& body) {
  const Bytes header = hash::object_header(kind, body.size());
  return std::string(header.begin(), header.end()) + body;
}

std::string verdict(const std::expected<std::pair<ObjectKind, ByteView>, StoreError>& r) {
  if (!r) return r.error().to_string();
  return std::string(kind_name(r->first)) + ":" + std::string(as_text(r->second));
}

TEST(LooseWindows, SameVerdictAsTheWholeCheckAndEveryByteOnce) {
  const std::size_t w = store::kLooseWindow;
  struct Case {
    std::size_t body;
    std::optional<std::size_t> damaged;  // offset into the body
  };
  const std::vector<Case> cases = {
      {0, std::nullopt},       {1, std::nullopt},          {1, 0},
      {w - 20, std::nullopt},  {w, std::nullopt},          {w, w - 1},
      {2 * w + 17, std::nullopt}, {2 * w + 17, 0},         {2 * w + 17, 2 * w + 16},
      {2 * w + 17, w},
  };
  for (const auto& c : cases) {
    std::string body(c.body, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
    const Hash id = hash::object_id(ObjectKind::Change, to_bytes(body));
    if (c.damaged) body[*c.damaged] ^= 0x01;
    const Bytes file = to_bytes(loose_file(ObjectKind::Change, body));
    const std::string label = std::to_string(c.body) + (c.damaged ? " damaged at " + std::to_string(*c.damaged) : "");

    std::size_t next = 0;
    bool in_order = true;
    auto hashed = [&](ByteView window) {
      in_order = in_order && window.data() == file.data() + next && !window.empty() && window.size() <= w;
      next += window.size();
    };
    const auto windowed = store::parse_loose_in_place(file, id, hashed);
    EXPECT_EQ(verdict(windowed), verdict(store::parse_loose_in_place(file, id))) << label;
    EXPECT_EQ(windowed.has_value(), !c.damaged) << label;
    EXPECT_TRUE(in_order) << label;
    EXPECT_EQ(next, file.size()) << label;
  }
}

class LooseWindowsMapped : public testing::StoreFixture {};

// Large enough to be mapped and to span several windows: the view's body is the object's
// bytes, read back after the check gave every page of the mapping back.
TEST_F(LooseWindowsMapped, LargeObjectReadsBackWhole) {
  std::string body(2 * store::kLooseWindow + 4097, '\0');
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
