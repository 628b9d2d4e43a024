// The packing after a commit: when it fails, the commit still stands, is reported done with
// the failure as a warning, and the post-commit hook still runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/ops/commit/commit.hpp"
#include "core/repo/repo.hpp"
#include "core/store/store.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/support/faulty_fs.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

TEST(CommitMaintenance, FailedPackingIsAWarningAndTheCommitStands) {
  TempDir dir;
  testing::EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  const stdfs::path wc = dir / "wc";
  ASSERT_TRUE(repo::init(wc));
  testing::write(wc / ".vek" / "hooks" / "post-commit", "#!/bin/sh\ntouch \"$VEK_ROOT/post-ran\"\n");
  ASSERT_EQ(::chmod((wc / ".vek" / "hooks" / "post-commit").c_str(), 0755), 0);
  testing::write(wc / "a.txt", "one\n");

  fs::FaultyFs faulty;
  faulty.set_skip_sync(true);
  auto r = Repo::open(wc, faulty);
  ASSERT_TRUE(r) << r.error().to_string();
  // Enough loose objects that the commit packs them.
  for (std::size_t i = 0; i <= kLooseLimit; ++i) {
    std::string body = "loose object " + std::to_string(i);
    ASSERT_TRUE(r->store.put(ObjectKind::Chunk, to_bytes(body)));
  }
  faulty.inject({fs::FaultyFs::Op::Rename, ".pack"});

  auto committed = commit::commit(*r, "packed later", {}, CommitSelection::whole());
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_GT(faulty.failures(), 0);  // the packing was reached and failed
  ASSERT_EQ(committed->warnings.size(), 1u);
  EXPECT_TRUE(committed->warnings[0].starts_with("io: rename ")) << committed->warnings[0];
  auto heads = r->current_bookmark_state();
  ASSERT_TRUE(heads) << heads.error().to_string();
  EXPECT_EQ(*heads, std::vector<Hash>{committed->id});
  EXPECT_TRUE(stdfs::exists(wc / "post-ran"));
  faulty.clear();
}

}  // namespace
}  // namespace vek
