// Records made ahead of a repack: the pack written with them is the pack written without.
#include <filesystem>

#include "core/store/compress.hpp"
#include "core/store/repack_ahead.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::StoreFixture;

struct RepackAheadTest : StoreFixture {
  std::uint64_t seed = 7;
  Bytes noise(std::size_t n) {
    Bytes b(n);
    for (auto& c : b) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<std::uint8_t>(seed >> 56);
    }
    return b;
  }
  static Bytes text(std::size_t i) {
    std::string t;
    for (std::size_t k = 0; k < 20 + i % 150; ++k) t += "line " + std::to_string(k * i % 89) + "\n";
    return to_bytes(t);
  }
  // Objects of every form a repack meets: in a pack at the repack's level (copied), in a pack at
  // the ordinary level, loose, incompressible, and a chunk marked nocompress.
  std::vector<Hash> fill() {
    std::vector<Hash> ids;
    for (std::size_t i = 0; i < 200; ++i) ids.push_back(*store->put(ObjectKind::Chunk, text(i)));
    EXPECT_TRUE(store->repack(store::kRepackLevel));
    for (std::size_t i = 200; i < 500; ++i)
      ids.push_back(*store->put(ObjectKind::Chunk, i % 4 == 0 ? noise(50 + i) : text(i)));
    EXPECT_TRUE(store->pack_loose_objects());
    for (std::size_t i = 500; i < 800; ++i)
      ids.push_back(*store->put(ObjectKind::Chunk, i % 5 == 0 ? noise(i) : text(i)));
    ids.push_back(*store->put_chunk_nocompress(text(9999)));
    return ids;
  }
};

TEST_F(RepackAheadTest, APackWrittenWithRecordsMadeAheadIsThePackWrittenWithout) {
  struct Case {
    const char* name;
    std::size_t budget;
  };
  for (const Case c : {Case{"nothing made ahead", 0}, Case{"part made ahead", 20u << 10},
                       Case{"all made ahead", 64u << 20}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(objects);
    reopen();
    const std::vector<Hash> ids = fill();
    const std::filesystem::path other_dir = tmp.path() / "other";
    std::filesystem::remove_all(other_dir);
    std::filesystem::copy(objects, other_dir, std::filesystem::copy_options::recursive);
    auto other = Store::open(other_dir, ffs);
    ASSERT_TRUE(other) << other.error().to_string();

    store::RepackAhead ahead(*store, store::kRepackLevel, c.budget);
    ahead.wait();
    const std::size_t made = ahead.made();
    if (c.budget == 0) {
      EXPECT_EQ(made, 0u);
    } else {
      EXPECT_GT(made, 0u);
    }
    if (c.budget == (20u << 10)) {
      EXPECT_LT(made, 300u);
    }

    // What changes between the records and the repack, in both stores: an object stored after
    // them, and one of them pruned.
    for (Store* s : {&*store, &*other}) {
      ASSERT_TRUE(s->put(ObjectKind::Chunk, text(123456)));
      std::unordered_set<Hash> reachable(ids.begin(), ids.end());
      reachable.erase(ids[650]);
      ASSERT_TRUE(s->prune(reachable, GracePeriod{0, 0}));
    }
    auto with = store->repack(store::kRepackLevel, &ahead);
    auto without = other->repack(store::kRepackLevel);
    ASSERT_TRUE(with) << with.error().to_string();
    ASSERT_TRUE(without) << without.error().to_string();
    EXPECT_EQ(with->first, without->first);
    ASSERT_EQ(store->pack_count(), 1u);
    ASSERT_EQ(other->pack_count(), 1u);
    EXPECT_EQ(testing::read_text(store->packs()[0]->pack_path), testing::read_text(other->packs()[0]->pack_path));
    EXPECT_EQ(testing::read_text(store->packs()[0]->idx_path), testing::read_text(other->packs()[0]->idx_path));
  }
}

}  // namespace
}  // namespace vek
