// The built `vek` in a repository whose `.vek` belongs to another user: its hooks are
// skipped with a warning each, and a skipped pre-commit hook does not refuse the commit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 4242;

class HookOwner : public E2eRepoTest {
 protected:
  void hook(const std::string& event, const std::string& body) {
    fs::path p = fs::path(wc) / ".vek" / "hooks" / event;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  void give_away(const fs::path& dir) {
    ASSERT_EQ(::lchown(dir.c_str(), kOtherUid, kOtherUid), 0);
    for (const auto& e : fs::recursive_directory_iterator(dir))
      ASSERT_EQ(::lchown(e.path().c_str(), kOtherUid, kOtherUid), 0) << e.path();
  }
};

const std::regex kCommitted(R"(\* Committed [0-9a-f]{8} #[0-9a-f]{12}  (.*)\n)");

TEST_F(HookOwner, HooksOfAnotherUsersRepositoryAreSkippedWithAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the repository to another user needs root";
  // Our own repository: the hook runs, so the marker below is what a run leaves.
  hook("post-commit", "touch \"$VEK_ROOT/post-ran\"\n");
  put("a.txt", "one\n");
  auto r = vek({"commit", "-m", "mine"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Nothing about the hook; only the notice of a first change without an author.
  EXPECT_EQ(r.err,
            "warning: this change has no author: no identity is configured. Create one with `vek identity create`; "
            "your later changes carry it (said once in this repository)\n");
  ASSERT_TRUE(exists("post-ran"));
  fs::remove(fs::path(wc) / "post-ran");

  // A pre-commit hook that would refuse: skipped, it refuses nothing.
  hook("pre-commit", "touch \"$VEK_ROOT/pre-ran\"\nexit 1\n");
  give_away(fs::path(wc) / ".vek");
  put("a.txt", "two\n");
  r = vek({"commit", "-m", "theirs"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::smatch m;
  EXPECT_TRUE(std::regex_match(r.out, m, kCommitted)) << r.out;
  EXPECT_FALSE(exists("pre-ran"));
  EXPECT_FALSE(exists("post-ran"));
  const std::string repo_dir = fs::canonical(fs::path(wc) / ".vek").string();
  EXPECT_EQ(r.err, "warning: not running hook pre-commit: " + repo_dir + " is owned by another user\n" +
                       "warning: not running hook post-commit: " + repo_dir + " is owned by another user\n");
  auto log = vek({"log"});
  EXPECT_NE(log.out.find("theirs"), std::string::npos) << log.out;
}

}  // namespace
}  // namespace vek::e2e
