// A loose object written as its body is made: the same file and name as one written whole,
// and nothing left behind when its body is not what was announced or a write fails.
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace vek {
namespace {

class LooseStreamed : public testing::StoreFixture {
 public:
  // A body of a few megabytes, handed out in pieces of uneven sizes.
  static Bytes body() {
    Bytes b((std::size_t{3} << 20) + 777);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 % 251);
    return b;
  }
  static Store::BodyWriter pieces_of(const Bytes& b, std::size_t cut_short = 0) {
    return [&b, cut_short](const std::function<bool(ByteView)>& emit) {
      const std::size_t end = b.size() - cut_short;
      for (std::size_t at = 0, step = 1; at < end; at += step, step = step * 3 + 1)
        if (!emit(ByteView(b).subspan(at, std::min(step, end - at)))) return false;
      return true;
    };
  }
  std::size_t temporaries() { return testing::count_files(objects / "loose", "tmp-", ""); }
};

TEST_F(LooseStreamed, SameNameAndFileAsAWholeBody) {
  const Bytes b = body();
  auto id = store->put_loose_streamed(ObjectKind::Change, b.size(), pieces_of(b));
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, hash::object_id(ObjectKind::Change, b));
  Bytes file = hash::object_header(ObjectKind::Change, b.size());
  append(file, b);
  EXPECT_TRUE(to_bytes(testing::read_text(store->loose_path(*id))) == file);
  auto back = store->read_object(*id);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->body == b);
  EXPECT_EQ(temporaries(), 0u);

  // Held already: the copy stays, and the new file goes.
  auto again = store->put_loose_streamed(ObjectKind::Change, b.size(), pieces_of(b));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(loose_count(), 1u);
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(LooseStreamed, ABodyNotAsAnnouncedStoresNothing) {
  const Bytes b = body();
  struct Case {
    const char* name;
    std::uint64_t size;
    Store::BodyWriter write;
  };
  const std::vector<Case> cases{
      {"shorter", b.size(), pieces_of(b, 1)},
      {"longer", b.size() - 1, pieces_of(b)},
      {"the writer stops", b.size(), [&](const std::function<bool(ByteView)>& emit) {
         (void)emit(ByteView(b).subspan(0, 10));
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = store->put_loose_streamed(ObjectKind::Change, c.size, c.write);
    EXPECT_FALSE(id);
    EXPECT_EQ(loose_count(), 0u);
    EXPECT_EQ(temporaries(), 0u);
  }
}

TEST_F(LooseStreamed, AFailedWriteOrSyncLeavesNothing) {
  const Bytes b = body();
  // A write after the header and a piece, the file's sync, and its naming.
  for (auto [op, skip] : {std::pair{fs::FaultyFs::Op::Write, 2}, std::pair{fs::FaultyFs::Op::Sync, 0},
                          std::pair{fs::FaultyFs::Op::Rename, 0}}) {
    SCOPED_TRACE(static_cast<int>(op));
    ffs.set_skip_sync(false);
    ffs.inject({op, "loose", skip, 1});
    auto id = store->put_loose_streamed(ObjectKind::Change, b.size(), pieces_of(b));
    ffs.clear();
    ffs.set_skip_sync(true);
    EXPECT_FALSE(id);
    EXPECT_EQ(loose_count(), 0u);
    EXPECT_EQ(temporaries(), 0u);
  }
}

}  // namespace
}  // namespace vek
