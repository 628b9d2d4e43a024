#include "core/store/object_view.hpp"

#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::TempDir;
using testing::write_text;

// On the real file system, where large loose objects are mapped rather than read.
struct ObjectViewStore : ::testing::Test {
  TempDir tmp;
  std::optional<Store> store;

  void SetUp() override {
    auto s = Store::open(tmp.path() / "objects", fs::posix());
    ASSERT_TRUE(s) << s.error().to_string();
    store.emplace(std::move(*s));
  }
  Hash put(ObjectKind kind, const Bytes& body) {
    auto r = store->put(kind, body);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : Hash{};
  }
  // The view must agree with the plain read, in its result or in its error text.
  void expect_same_as_read(const Hash& id, const std::string& label) {
    auto read = store->read_object(id);
    auto view = store::view_object(*store, id);
    ASSERT_EQ(read.has_value(), view.has_value()) << label;
    if (!read) {
      EXPECT_EQ(view.error().to_string(), read.error().to_string()) << label;
      return;
    }
    EXPECT_EQ((*view)->kind(), read->kind) << label;
    EXPECT_TRUE(std::ranges::equal((*view)->body(), read->body)) << label;
  }
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

TEST_F(ObjectViewStore, AgreesWithTheReadForEveryKindOfStoredCopy) {
  const Hash small = put(ObjectKind::Chunk, pattern(100, 1));
  const Hash large = put(ObjectKind::Blob, pattern(3u << 20, 2));
  // Past 4 MiB a loose file is hashed in pieces side by side, its length here no multiple of a piece.
  const Hash larger = put(ObjectKind::Blob, pattern((5u << 20) + 777, 7));
  const Hash empty = put(ObjectKind::Chunk, {});
  expect_same_as_read(small, "small loose");
  expect_same_as_read(large, "large loose");
  expect_same_as_read(larger, "larger loose");
  expect_same_as_read(empty, "empty loose");
  expect_same_as_read(hash::object_id(ObjectKind::Chunk, to_bytes("absent")), "absent");

  // A damaged large loose file: the packed copy when there is one, else the error.
  const Bytes body = pattern(2u << 20, 3);
  const Hash packed = put(ObjectKind::Change, body);
  const std::string packed_text = testing::read_text(store->loose_path(packed));
  ASSERT_TRUE(store->pack_loose_objects());
  expect_same_as_read(large, "large packed");
  const Hash lonely = put(ObjectKind::Change, pattern(2u << 20, 4));
  const Hash lonely_larger = put(ObjectKind::Change, pattern((6u << 20) + 5, 8));
  for (const Hash& id : {packed, lonely, lonely_larger}) {
    auto path = store->loose_path(id);
    std::string text = id == packed ? packed_text : testing::read_text(path);
    text[text.size() / 2] ^= 1;
    std::filesystem::create_directories(path.parent_path());
    write_text(path, text);
  }
  expect_same_as_read(lonely, "damaged loose");
  expect_same_as_read(lonely_larger, "damaged larger loose");
  expect_same_as_read(packed, "damaged loose over a packed copy");
  auto view = store::view_object(*store, packed);
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_TRUE(std::ranges::equal((*view)->body(), body));
}

// A large loose file whose header is not as the store writes it, yet names the same object (a
// sign before its length): its hash as read is not the object's id, and the view checks the
// body as the read does.
TEST_F(ObjectViewStore, LargeLooseFileWithAnUnusualHeaderAgreesWithTheRead) {
  for (const std::size_t size : {std::size_t{2} << 20, (std::size_t{5} << 20) + 3}) {
    SCOPED_TRACE(size);
    const Bytes body = pattern(size, 5);
    const Hash id = put(ObjectKind::Blob, body);
    const auto path = store->loose_path(id);
    std::string text = testing::read_text(path);
    const std::string usual = "vek1 blob " + std::to_string(body.size()) + '\0';
    ASSERT_TRUE(text.starts_with(usual));
    const std::string unusual = "vek1 blob +" + std::to_string(body.size()) + '\0';
    std::filesystem::remove(path);
    write_text(path, unusual + text.substr(usual.size()));
    expect_same_as_read(id, "sign before the length");
    auto view = store::view_object(*store, id);
    ASSERT_TRUE(view) << view.error().to_string();
    EXPECT_TRUE(std::ranges::equal((*view)->body(), body));
    // Damaged as well: both refuse it.
    text = testing::read_text(path);
    text[text.size() - 3] ^= 1;
    std::filesystem::remove(path);
    write_text(path, text);
    expect_same_as_read(id, "sign before the length, damaged");
    EXPECT_FALSE(store::view_object(*store, id).has_value());
  }
}

}  // namespace
}  // namespace vek
