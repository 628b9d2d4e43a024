// A write batch that ends as loose files writes them side by side: every object must still be
// whole on disk before it is named, and named and its directory synced before the batch ends.
#include "store_fixture.hpp"

#include <set>
#include <string>

#include "core/util/random.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::numbered;
using testing::StoreFixture;
using Op = fs::FaultyFs::Op;

// Objects spread over many fan-out directories, a few larger than one write of header and body.
std::vector<Bytes> bodies(std::size_t n) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes b = numbered(i);
    if (i % 7 == 3) {
      b.resize(70000 + i);
      random::fill(std::span<std::uint8_t>(b).subspan(20));
    }
    out.push_back(std::move(b));
  }
  return out;
}

struct LooseMany : StoreFixture {
  void fresh() {
    ffs.clear();
    objects = tmp.path() / ("objects-" + std::to_string(++round));
    reopen();
  }
  std::vector<Hash> put_all(const std::vector<Bytes>& bs) {
    std::vector<Hash> ids;
    for (const auto& b : bs) {
      auto r = store->put(ObjectKind::Chunk, b);
      EXPECT_TRUE(r) << r.error().to_string();
      if (r) ids.push_back(*r);
    }
    return ids;
  }
  bool named(const Hash& id) { return stdfs::exists(store->loose_path(id)); }
  // Every object named in the directory reads back as exactly what was put.
  void expect_named_whole(const std::vector<Hash>& ids, const std::vector<Bytes>& bs) {
    auto plain = Store::open(objects, fs::posix());
    ASSERT_TRUE(plain);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!stdfs::exists(plain->loose_path(ids[i]))) continue;
      auto r = plain->read_object(ids[i]);
      ASSERT_TRUE(r) << i << ": " << r.error().to_string();
      EXPECT_EQ(r->body, bs[i]) << i;
    }
  }
  std::size_t count_tmp() { return testing::count_files(objects / "loose", "tmp-", ""); }
  int round = 0;
};

TEST_F(LooseMany, EveryObjectIsNamedWholeWhateverTheBatchSize) {
  for (std::size_t n : {1u, 2u, 31u, 32u, 33u, 100u, 256u}) {
    SCOPED_TRACE(n);
    fresh();
    auto bs = bodies(n);
    auto g = store->begin_batch();
    auto ids = put_all(bs);
    EXPECT_EQ(loose_count(), 0u);
    ASSERT_TRUE(g.finish());
    EXPECT_EQ(loose_count(), n);
    EXPECT_EQ(count_tmp(), 0u);
    expect_named_whole(ids, bs);
    for (const auto& id : ids) EXPECT_TRUE(named(id));
  }
}

// A gc beside the batch packs the loose objects and removes the emptied fan-out directories:
// one the store found already there (an earlier process made it) and that goes before the
// rename is made again, as one the store made itself is, and every object is named whole.
TEST_F(LooseMany, AFanOutDirectoryRemovedBeforeTheRenameIsMadeAgain) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "found there" : "made by the store");
    fresh();
    auto bs = bodies(12);
    std::vector<Hash> ids;
    for (const auto& b : bs) ids.push_back(hash::object_id(ObjectKind::Chunk, b));
    if (existed) {
      for (const auto& id : ids) stdfs::create_directories(store->loose_path(id).parent_path());
      reopen();
    }
    std::set<std::string> removed;
    ffs.before_rename([&](const fs::Path&, const fs::Path& to) {
      const fs::Path dir = to.parent_path();
      std::error_code ec;
      if (dir.parent_path().filename() == "loose" && removed.insert(dir.string()).second) stdfs::remove(dir, ec);
    });
    auto g = store->begin_batch();
    auto got = put_all(bs);
    auto done = g.finish();
    ffs.before_rename({});
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(got, ids);
    EXPECT_FALSE(removed.empty());
    for (const auto& id : ids) EXPECT_TRUE(named(id));
    EXPECT_EQ(count_tmp(), 0u);
    expect_named_whole(ids, bs);
  }
}

// A failure anywhere is reported, leaves no temporary file and names nothing of the window of
// 32 it struck; what was named before is whole, and putting the objects again stores them all.
TEST_F(LooseMany, AFailureIsReportedAndNamesOnlyWhatIsWhole) {
  struct Case {
    const char* what;
    Op op;
    std::string path_part;
    int skip;
    std::size_t named_at_most;   // of the 40 objects, in put order
    std::size_t named_at_least;
  };
  const std::vector<Case> cases = {
      {"a create in the first window", Op::Create, "tmp-", 5, 0, 0},
      {"a write in the first window", Op::Write, "tmp-", 0, 0, 0},
      {"a sync in the first window", Op::Sync, "tmp-", 31, 0, 0},
      {"a sync in the second window", Op::Sync, "tmp-", 32, 32, 32},
      {"the first rename", Op::Rename, "tmp-", 0, 0, 0},
      {"a rename part way", Op::Rename, "tmp-", 10, 10, 10},
      {"a rename in the second window", Op::Rename, "tmp-", 35, 35, 35},
      {"a fan-out directory's sync", Op::SyncDir, "/loose/", 0, 32, 32},
      {"a fan-out directory's sync, second window", Op::SyncDir, "/loose/", -1, 40, 40},
      {"the sync of loose/ for the new fan-out directories", Op::SyncDir, "/loose", 0, 0, 0},
  };
  const auto bs = bodies(40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    auto g = store->begin_batch();
    auto ids = put_all(bs);
    int skip = c.skip;
    if (skip < 0) {
      // The first directory sync of the second window: past one for each directory of the first.
      std::set<stdfs::path> dirs;
      for (std::size_t i = 0; i < 32; ++i) dirs.insert(store->loose_path(ids[i]).parent_path());
      skip = static_cast<int>(dirs.size());
    }
    const int failed_before = ffs.failures();
    ffs.inject({c.op, c.path_part, skip, 1});
    auto fin = g.finish();
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().kind, StoreError::Kind::Io);
    EXPECT_EQ(ffs.failures(), failed_before + 1);
    EXPECT_EQ(count_tmp(), 0u);
    std::size_t named_count = 0;
    for (const auto& id : ids) named_count += named(id) ? 1 : 0;
    EXPECT_LE(named_count, c.named_at_most);
    EXPECT_GE(named_count, c.named_at_least);
    // Renames go in put order: what is named is a prefix of the batch.
    for (std::size_t i = 1; i < ids.size(); ++i)
      EXPECT_TRUE(!named(ids[i]) || named(ids[i - 1])) << i;
    expect_named_whole(ids, bs);

    ffs.clear();
    auto again = store->begin_batch();
    put_all(bs);
    ASSERT_TRUE(again.finish());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto r = store->read_object(ids[i]);
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->body, bs[i]);
    }
  }
}

// The fan-out directories a window makes are made durable by one sync of loose/ for the whole
// window, done before any object of the window is named.
TEST_F(LooseMany, NewFanOutDirectoriesAreSyncedOncePerWindowBeforeAnyName) {
  fresh();
  const auto bs = bodies(40);
  auto g = store->begin_batch();
  auto ids = put_all(bs);
  ffs.start_log();
  ASSERT_TRUE(g.finish());
  expect_named_whole(ids, bs);

  // The windows of 32 and 8 objects: the second makes a directory only for a slot the first
  // did not use.
  std::set<std::uint8_t> first_slots;
  bool second_makes = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i < 32) first_slots.insert(ids[i].bytes[0]);
    else second_makes = second_makes || !first_slots.contains(ids[i].bytes[0]);
  }
  ASSERT_GT(first_slots.size(), 2u);  // one sync each would be more than one per window
  const std::string loose = (objects / "loose").string();
  auto log = ffs.logged();
  // The first rename of each window: the 1st and the 33rd, renames going in put order.
  std::vector<std::size_t> loose_syncs, first_renames;
  std::size_t renames = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].op == Op::SyncDir && log[i].path == loose) loose_syncs.push_back(i);
    if (log[i].op == Op::Rename && (renames++ % 32) == 0) first_renames.push_back(i);
  }
  ASSERT_EQ(renames, 40u);
  ASSERT_EQ(first_renames.size(), 2u);
  ASSERT_EQ(loose_syncs.size(), second_makes ? 2u : 1u);
  EXPECT_LT(loose_syncs[0], first_renames[0]);
  if (second_makes) {
    EXPECT_GT(loose_syncs[1], first_renames[0]);
    EXPECT_LT(loose_syncs[1], first_renames[1]);
  }

  // A later batch into directories made already syncs loose/ no more.
  std::vector<Bytes> more;
  for (std::size_t k = 0; more.size() < 3 && k < 100000; ++k) {
    Bytes b = numbered(1000000 + k);
    if (first_slots.contains(hash::object_id(ObjectKind::Chunk, b).bytes[0])) more.push_back(std::move(b));
  }
  ASSERT_EQ(more.size(), 3u);
  ffs.start_log();
  auto again = store->begin_batch();
  for (const auto& b : more) ASSERT_TRUE(store->put(ObjectKind::Chunk, b));
  ASSERT_TRUE(again.finish());
  for (const auto& l : ffs.logged()) EXPECT_FALSE(l.op == Op::SyncDir && l.path == loose);
}

// A machine losing power at any step of the batch keeps only objects that are whole, and the
// second window's objects only once the first window's are durable; a batch that ended keeps all.
TEST_F(LooseMany, ACrashAtAnyStepKeepsOnlyWholeObjects) {
  const auto bs = bodies(40);
  bool finished = false;
  for (int point = 0; !finished; ++point) {
    SCOPED_TRACE(point);
    ASSERT_LT(point, 10000);
    fresh();
    const stdfs::path backups = tmp.path() / ("backups-" + std::to_string(round));
    stdfs::create_directories(backups);
    fs::FaultyFs crashing;  // a crash is for good: one file system per attempt
    crashing.set_skip_sync(true);
    auto s = Store::open(objects, crashing);
    ASSERT_TRUE(s);
    auto g = s->begin_batch();
    std::vector<Hash> ids;
    for (const auto& b : bs) ids.push_back(*s->put(ObjectKind::Chunk, b));
    crashing.crash_after(point, backups);
    auto fin = g.finish();
    finished = fin.has_value();
    if (finished) {
      // The crash comes at the next change: every name must be durable by now.
      crashing.crash_after(0, backups);
      EXPECT_FALSE(crashing.touch(objects / "loose"));
    }
    ASSERT_TRUE(crashing.crashed());
    expect_named_whole(ids, bs);
    std::size_t first_window = 0, second_window = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) (i < 32 ? first_window : second_window) += named(ids[i]) ? 1 : 0;
    EXPECT_TRUE(second_window == 0 || first_window == 32u) << first_window << " " << second_window;
    EXPECT_TRUE(!finished || first_window + second_window == ids.size()) << first_window + second_window;
  }
}

}  // namespace
}  // namespace vek
