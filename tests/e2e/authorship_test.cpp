// Changes made without an identity carry no author: the first commit says so once per
// repository, and doctor does not call the configured name healthy.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

const std::string kNoAuthorWarning =
    "warning: this change has no author: no identity is configured. Create one with `vek identity create`; your "
    "later changes carry it (said once in this repository)\n";

class Authorship : public E2eRepoTest {};

TEST_F(Authorship, CommitWithoutIdentityWarnsOncePerRepository) {
  const std::string other = dir.path() + "/other";
  const std::string ws2 = dir.path() + "/ws2";
  std::filesystem::create_directories(other);
  ASSERT_EQ(vek_in(other, {"init"}).code, 0);
  struct Step {
    std::string cwd, file;
    bool warned;
  };
  put("a.txt", "a\n");
  const std::vector<Step> steps = {
      {wc, "a.txt", true},      // the first change of this repository
      {wc, "b.txt", false},     // told already
      {ws2, "c.txt", false},    // another workspace of the same repository
      {other, "a.txt", true},   // another repository
      {other, "b.txt", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.cwd + " " + s.file);
    if (s.cwd == ws2 && !std::filesystem::exists(ws2)) {
      ASSERT_EQ(vek({"workspace", "add", "../ws2"}).code, 0);
    }
    std::ofstream(s.cwd + "/" + s.file) << s.file << "\n";
    RunResult r = vek_in(s.cwd, {"commit", "-m", s.file});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, s.warned ? kNoAuthorWarning : "");
  }
  // With an identity the change has an author, and nothing is said.
  ASSERT_EQ(vek({"identity", "create", "--name", "Tess Ter", "--email", "tess@example.org"}).code, 0);
  std::filesystem::create_directories(dir.path() + "/third");
  ASSERT_EQ(vek_in(dir.path() + "/third", {"init"}).code, 0);
  std::ofstream(dir.path() + "/third/a.txt") << "a\n";
  RunResult signed_commit = vek_in(dir.path() + "/third", {"commit", "-m", "a"});
  ASSERT_EQ(signed_commit.code, 0);
  EXPECT_EQ(signed_commit.err, "");
}

TEST_F(Authorship, DoctorTellsThatChangesHaveNoAuthorWithoutAnIdentity) {
  ASSERT_EQ(vek({"config", "--user", "author.name", "Tess Ter"}).code, 0);
  ASSERT_EQ(vek({"config", "--user", "author.email", "tess@example.org"}).code, 0);
  RunResult none = vek({"doctor", "--offline"});
  EXPECT_NE(none.out.find("# author\n  ! changes are recorded without an author: Tess Ter <tess@example.org> is used "
                          "only by an identity\n    \u2192 create one with `vek identity create`\n"),
            std::string::npos)
      << none.out;
  ASSERT_EQ(vek({"identity", "create"}).code, 0);
  RunResult with = vek({"doctor", "--offline"});
  EXPECT_NE(with.out.find("# author\n  v Tess Ter <tess@example.org>\n"), std::string::npos) << with.out;
}

}  // namespace
}  // namespace vek::e2e
