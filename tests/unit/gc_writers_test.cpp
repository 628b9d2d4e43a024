// gc beside other handles on the same repository: a prune never removes what a writer has
// stored or reused and not yet recorded, a repack never hides an object from a reader that
// listed the packs before it, and no failed write leaves a temporary file in the store.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ops/commit/commit.hpp"
#include "core/repo/gc.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/support/faulty_fs.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using namespace std::chrono_literals;

ByteView view_of(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// A repository with one commit ("a.txt").
struct Committed {
  TempDir dir;
  testing::EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  stdfs::path wc = dir / "wc";

  Committed() {
    auto r = repo::init(wc);
    EXPECT_TRUE(r) << r.error().to_string();
    testing::write(wc / "a.txt", "one\n");
    auto h = commit::commit(*r, "first", {}, CommitSelection::whole());
    EXPECT_TRUE(h) << h.error().to_string();
  }

  Repo open(fs::FileSystem& through = fs::posix()) {
    auto r = Repo::open(wc, through);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) throw std::runtime_error("the repository does not open");
    return std::move(*r);
  }
};

// The files under .vek that failed or interrupted writes leave.
std::vector<std::string> temporaries_under(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (store::is_temporary_name(e.path().filename().string())) out.push_back(e.path().string());
  return out;
}

// How each kind of writer takes an object it is about to reference: the object's id, and
// whether the write succeeded.
struct WriterCase {
  const char* name;
  std::function<std::optional<Hash>(Store& writer, Store& earlier)> write;
};

const std::vector<WriterCase> kWriters = {
    {"put of a new object",
     [](Store& w, Store&) -> std::optional<Hash> {
       auto h = w.put(ObjectKind::Chunk, view_of("stored, not yet recorded"));
       return h ? std::optional<Hash>(*h) : std::nullopt;
     }},
    {"batched put",
     [](Store& w, Store&) -> std::optional<Hash> {
       std::vector<std::pair<ObjectKind, Bytes>> objects{{ObjectKind::Chunk, to_bytes("in a batch, not yet recorded")}};
       auto ids = w.put_batched(objects);
       return ids && ids->size() == 1 ? std::optional<Hash>((*ids)[0]) : std::nullopt;
     }},
    {"reuse of an old unreachable object",
     [](Store& w, Store& earlier) -> std::optional<Hash> {
       // Stored long before by a command that never recorded it, then taken up again.
       auto h = earlier.put(ObjectKind::Chunk, view_of("old and unreachable, reused"));
       if (!h) return std::nullopt;
       earlier.release_write_hold();
       return w.reuse(*h) ? std::optional<Hash>(*h) : std::nullopt;
     }},
};

TEST(GcBesideWriters, PruneKeepsWhatAWriterHasNotRecordedYet) {
  for (const auto& c : kWriters) {
    SCOPED_TRACE(c.name);
    Committed repo;
    Repo earlier = repo.open();
    Repo writer = repo.open();
    Repo collector = repo.open();
    auto id = c.write(writer.store, earlier.store);
    ASSERT_TRUE(id);

    // The writer still holds its objects: the prune is left out, and says so.
    auto held = collector.gc(true, 0ms);
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_TRUE(held->prune_skipped);
    EXPECT_EQ(held->pruned, 0u);
    Repo reader = repo.open();
    EXPECT_TRUE(reader.store.read_object(*id)) << "removed under a writer that had not recorded it";

    // Once the writer lets go (recorded, or gave up), the object is as unreachable as it looks.
    writer.store.release_write_hold();
    auto free = collector.gc(true, 0ms);
    ASSERT_TRUE(free) << free.error().to_string();
    EXPECT_FALSE(free->prune_skipped);
    EXPECT_GE(free->pruned, 1u);
    Repo after = repo.open();
    EXPECT_FALSE(after.store.read_object(*id));
  }
}

TEST(GcBesideWriters, ReaderFindsObjectsMovedByAnotherHandlesRepack) {
  Committed repo;
  Repo reader = repo.open();  // lists the packs now, before the repack
  auto cur = reader.current_op();
  ASSERT_TRUE(cur) << cur.error().to_string();
  const auto [bookmark, state] = *cur->second.view.bookmarks.begin();
  Repo collector = repo.open();
  auto report = collector.gc(true, 0ms);
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_GT(report->packed, 0u);
  // Every loose object and old pack the reader knew is gone; it must find them in the new pack.
  auto heads = reader.store.get_state(state);
  ASSERT_TRUE(heads) << heads.error().to_string();
  ASSERT_FALSE(heads->empty());
  for (const Hash& h : *heads) EXPECT_TRUE(reader.store.load_change(h)) << bookmark;
}

// A full disk at each write in turn, in a commit and in gc: the command fails with the disk's
// error or succeeds, and never leaves a temporary file behind.
TEST(GcBesideWriters, FullDiskAtEachWriteLeavesNoTemporaryFile) {
  struct Command {
    const char* name;
    std::function<bool(Repo&)> run;  // true when it succeeded
  };
  const std::vector<Command> commands = {
      {"commit",
       [](Repo& r) {
         testing::write(r.root / "b.txt", std::string(100000, 'b') + "\n");
         return commit::commit(r, "second", {}, CommitSelection::whole()).has_value();
       }},
      {"gc", [](Repo& r) { return r.gc(true, 0ms).has_value(); }},
  };
  for (const auto& c : commands) {
    int point = 0;
    for (; point < 500; ++point) {
      const std::string label = std::string(c.name) + " write #" + std::to_string(point);
      Committed repo;
      fs::FaultyFs faulty;
      faulty.set_skip_sync(true);
      std::optional<Repo> r(repo.open(faulty));
      faulty.inject({fs::FaultyFs::Op::Write, "", point, 1, ENOSPC});
      const bool ok = c.run(*r);
      r.reset();
      EXPECT_EQ(temporaries_under(repo.wc / ".vek"), std::vector<std::string>{}) << label;
      if (faulty.failures() == 0) {
        EXPECT_TRUE(ok) << label;
        break;
      }
      Repo again = repo.open();
      EXPECT_TRUE(again.current_op()) << label;
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(point, 0) << c.name << ": never wrote";
    EXPECT_LT(point, 500) << c.name;
  }
}

}  // namespace
}  // namespace vek
