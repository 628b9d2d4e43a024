// vek doctor end to end: the identity, author, lock, portability and remote set-up lines, their
// hints, the verdict, the exit code and the JSON document.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

// The tests change files under the repository's .vek and the key directory by hand, then compare
// what doctor prints. Runs with --offline contact no remote, so their output depends on local
// state alone.
class DoctorE2e : public E2eRepoTest {
 protected:
  // Appending keeps the settings already in the file, and a later call adds to an earlier one. The
  // temporary stream is closed at the end of the statement, so the lines are on disk before the
  // next command starts.
  void configure(const std::string& lines) { std::ofstream(wc + "/.vek/config", std::ios::app) << lines; }
  // The lock file, with the given process id, last written ten minutes ago.
  std::string lock_at(const std::string& rel, std::int64_t pid) {
    std::string path = wc + "/.vek/" + rel;
    std::ofstream(path, std::ios::trunc) << pid;
    // The time is set back only after the write, since writing would make the file look new again.
    stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::minutes(10));
    return path;
  }
  // Gives the first entry the directory iterator meets. That order is unspecified, so the answer
  // is certain only while the repository has a single workspace. With no entry it is an empty
  // string.
  std::string workspace_dir() {
    for (const auto& e : stdfs::directory_iterator(wc + "/.vek/workspaces")) return e.path().string();
    return {};
  }
};

bool has_line(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(DoctorE2e, FreshRepositoryWarnsOfIdentityAndAuthorOnly) {
  RunResult r = vek({"doctor", "--offline"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The default author is the login name at the loopback host; without an identity no change
  // carries even that.
  const std::regex expected("# repository\n"
                            "  v repository at " + stdfs::canonical(wc).string() + "\n"
                            "# identity\n"
                            "  ! no signing identity: pushes to a repository with a trust policy will be refused\n"
                            "    \u2192 create one with `vek identity create`\n"
                            "# author\n"
                            "  ! changes are recorded without an author: [^\n]* <[^\n]*@localhost> is used only by an "
                            "identity\n"
                            "    \u2192 create one with `vek identity create`\n"
                            "# portability\n"
                            "  v every path of main checks out on Linux, macOS and Windows\n"
                            "# remotes\n"
                            "  v none configured\n"
                            "! 0 problems, 2 warnings.\n");
  // regex_match must cover the whole output, so an extra section, a missing line or a changed
  // order fails here, not just a wrong message.
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
  RunResult json = vek({"doctor", "--offline", "--json"});
  EXPECT_EQ(json.code, 0);
  // The expected text stops before the repository's path, which differs from run to run. Warnings
  // leave "ok" true and the exit code 0.
  EXPECT_TRUE(json.out.starts_with("{\"ok\":true,\"checks\":[{\"area\":\"repository\",\"health\":\"ok\",\"message\":"
                                   "\"repository at "))
      << json.out;
  EXPECT_NE(json.out.find("{\"area\":\"identity\",\"health\":\"warning\",\"message\":\"no signing identity: pushes to "
                          "a repository with a trust policy will be refused\",\"hint\":\"create one with `vek "
                          "identity create`\"}"),
            std::string::npos)
      << json.out;
  // A check without a hint still carries the key, as null, so every object in the array ends the
  // same way.
  EXPECT_TRUE(json.out.ends_with("{\"area\":\"remotes\",\"health\":\"ok\",\"message\":\"none configured\",\"hint\":null}]}\n"))
      << json.out;
}

TEST_F(DoctorE2e, IdentityWithAndWithoutItsSecretKey) {
  ASSERT_EQ(vek({"identity", "create", "--name", "Ann", "--email", "ann@example.org", "--local"}).code, 0);
  RunResult r = vek({"doctor", "--offline"});
  EXPECT_EQ(r.code, 0) << r.out;
  // The identity line has twelve hex digits in parentheses after the address; they come from a
  // fresh key, so only their form is checked.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  v Ann <ann@example.org> \\([0-9a-f]{12}\\)\n"))) << r.out;
  EXPECT_TRUE(has_line(r.out, "  v Ann <ann@example.org>")) << r.out;  // the author line
  EXPECT_TRUE(r.out.ends_with("* Everything looks right.\n")) << r.out;

  // Only the .secret files go. What else the identity left in place stays, so doctor still knows
  // the identity and can miss its key.
  for (const auto& e : stdfs::directory_iterator(home + "/keys"))
    if (e.path().extension() == ".secret") stdfs::remove(e.path());
  RunResult missing = vek({"doctor", "--offline"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(std::regex_search(missing.out, std::regex("\n  x the secret key for [0-9a-f]{12} is missing \\(.*\\.secret\\)\n"
                                                        "    \u2192 copy the key file back from a backup; without it "
                                                        "nothing can be signed with this identity\n")))
      << missing.out;
  // The author line draws no warning although the key is gone: the lost key counts once, as a
  // problem, and turns the exit code to 1.
  EXPECT_TRUE(missing.out.ends_with("x 1 problem, 0 warnings.\n")) << missing.out;
  RunResult json = vek({"doctor", "--offline", "--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_TRUE(json.out.starts_with("{\"ok\":false,\"checks\":[")) << json.out;
}

TEST_F(DoctorE2e, OnlyLocksOfStoppedProcessesAreReported) {
  // A process id above any the kernel hands out, and this test's own, alive however old its file.
  const std::string dead = lock_at("ops/lock", 999999999);
  // Both locks are dated ten minutes back and differ in the process id, so age alone cannot
  // explain why one is reported and the other is not.
  const std::string live = workspace_dir() + "/lock";
  std::ofstream(live) << ::getpid();
  stdfs::last_write_time(live, stdfs::file_time_type::clock::now() - std::chrono::minutes(10));
  RunResult r = vek({"doctor", "--offline"});
  EXPECT_EQ(r.code, 0);
  // The age is matched as digits, not as 600, because time passes between setting the file's date
  // and doctor reading it.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  ! a lock left by a process that stopped \\d+ s ago: " + dead +
                                                  "\n    \u2192 it is taken over automatically; delete it if no vek "
                                                  "command is running\n")))
      << r.out;
  EXPECT_EQ(r.out.find(live), std::string::npos) << r.out;
  // Doctor only reports: even the lock of the stopped process is still there afterwards.
  EXPECT_TRUE(stdfs::exists(dead));
  EXPECT_TRUE(stdfs::exists(live));
}

TEST_F(DoctorE2e, PortabilityListsAtMostFiveProblems) {
  struct Case {
    std::vector<std::string> files;
    std::string start;
    bool ellipsis;
  };
  // README and readme clash with each other and make one problem between them. The second case has
  // six reserved Windows device names, with and without an extension, one more than the line
  // lists.
  const Case cases[] = {
      {{"README", "readme"}, "1 path problem on case-insensitive or Windows file systems: ", false},
      {{"con.txt", "aux.c", "nul", "prn.md", "com1", "lpt1"}, "6 path problems on case-insensitive or Windows file systems: ", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // Each case gets a repository of its own, p0 and then p1, so the files of one cannot add to
    // the count of the other.
    std::string root = dir.path() + "/p" + std::to_string(n++);
    stdfs::create_directories(root);
    ASSERT_EQ(vek_in(root, {"init"}).code, 0);
    for (const std::string& f : c.files) std::ofstream(root + "/" + f) << "x\n";
    ASSERT_EQ(vek_in(root, {"commit", "-m", "files"}).code, 0);
    RunResult r = vek_in(root, {"doctor", "--offline"});
    EXPECT_EQ(r.code, 0);
    std::size_t at = r.out.find("  ! " + c.start);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_EQ(line.ends_with("; \u2026"), c.ellipsis) << line;
    if (c.ellipsis) {
      // Five listed problems have four semicolons between them, and a fifth stands before the
      // ellipsis.
      EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 5) << line;
    }
  }
}

TEST_F(DoctorE2e, RemoteSetUpChecksWithoutContact) {
  // Kept so that the second half can start again from a configuration without these remotes.
  const std::string before = read_file(wc + "/.vek/config");
  configure("remote.a.url = \"http://hub.example.com/r\"\n"
            "remote.b.url = \"http://hub.example.com/r\"\n"
            "remote.b.token = \"s3cret-token\"\n"
            "remote.c.url = \"https://hub.example.com/r\"\n"
            "remote.c.token = \"s3cret-token\"\n"
            "remote.c.ca = \"" + dir.path() + "/missing-ca.pem\"\n"
            "remote.d.url = \"http://127.0.0.1:9/r\"\n"
            "remote.e.url = \"/some/path\"\n"
            "remote.f.url = \"https://ann:pw@hub.example.com/r\"\n"
            "remote.f.token = \"s3cret-token\"\n");
  RunResult r = vek({"doctor", "--offline"});
  EXPECT_EQ(r.code, 1);
  // Expected for a and b but not for d: plain HTTP to the loopback address draws no such warning.
  // Remote b has a token and is warned all the same.
  const std::string plain = "  ! http://hub.example.com/r is plain HTTP: the token travels unencrypted\n"
                            "    \u2192 use the hub's https:// address\n";
  auto no_token = [](const std::string& name) {
    return "  ! no token: fetching public repositories works, pushing will not\n"
           "    \u2192 set one with `vek config remote." + name + ".token TOKEN`\n";
  };
  EXPECT_NE(r.out.find("# remote a\n" + plain + no_token("a") + "  v http://hub.example.com/r (not contacted)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("# remote b\n" + plain + "  v http://hub.example.com/r (not contacted)\n"), std::string::npos)
      << r.out;
  // The text runs on into the heading of remote d, which proves that the missing CA file is the
  // last thing said about c: no "(not contacted)" line follows.
  EXPECT_NE(r.out.find("# remote c\n  x the CA file " + dir.path() +
                       "/missing-ca.pem does not exist\n    \u2192 download the hub's certificate from "
                       "/.well-known/vekhub-ca.pem and run `vek config remote.c.ca FILE`\n# remote d\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("# remote d\n" + no_token("d") + "  v http://127.0.0.1:9/r (not contacted)\n"), std::string::npos)
      << r.out;
  // A local path needs no token, so nothing is said about one.
  EXPECT_NE(r.out.find("# remote e\n  v /some/path (not contacted)\n"), std::string::npos) << r.out;
  // Credentials in a URL and tokens are never shown.
  EXPECT_NE(r.out.find("# remote f\n  v https://hub.example.com/r (not contacted)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.out.find("ann:pw"), std::string::npos);
  // The problem is c's CA file. The six warnings are the missing identity and author, two for a
  // (plain HTTP and no token), one for b (plain HTTP) and one for d (no token).
  EXPECT_TRUE(r.out.ends_with("x 1 problem, 6 warnings.\n")) << r.out;
  // The general heading is for a repository with no remotes; here each remote has a heading of its
  // own.
  EXPECT_EQ(r.out.find("# remotes\n"), std::string::npos);

  // Without --offline, a local path is contacted and its absence is a failure, and so is an
  // http remote nothing answers at. Only remotes on this machine: no request may leave it.
  std::ofstream(wc + "/.vek/config", std::ios::trunc) << before;
  configure("remote.d.url = \"http://127.0.0.1:9/r\"\n"
            "remote.e.url = \"/some/path\"\n");
  RunResult online = vek({"doctor"});
  EXPECT_EQ(online.code, 1);
  EXPECT_NE(online.out.find("# remote e\n  x "), std::string::npos) << online.out;
  EXPECT_NE(online.out.find("/some/path"), std::string::npos) << online.out;
  // The text ends before the reason for the failure, so the test does not depend on how the
  // connection fails.
  EXPECT_NE(online.out.find("  x http://127.0.0.1:9/r/vek/v1/capabilities: "), std::string::npos) << online.out;
  EXPECT_EQ(online.out.find("(not contacted)"), std::string::npos) << online.out;
}

TEST_F(DoctorE2e, LocalRemotesAreContacted) {
  stdfs::create_directories(dir.path() + "/other");
  ASSERT_EQ(vek_in(dir.path() + "/other", {"init"}).code, 0);
  // One remote is the repository itself by its full path, the other a relative path, which doctor
  // prints as configured.
  configure("remote.self.url = \"" + wc + "\"\n"
            "remote.other.url = \"../other\"\n");
  RunResult offline = vek({"doctor", "--offline"});
  EXPECT_TRUE(has_line(offline.out, "  v " + wc + " (not contacted)")) << offline.out;

  RunResult r = vek({"doctor"});
  // A remote that answers but is a different repository counts as a problem, not a warning, hence
  // exit code 1.
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has_line(r.out, "  v " + wc + " is reachable and is this repository")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  x ../other is a different repository")) << r.out;
  EXPECT_TRUE(has_line(r.out, "    \u2192 check the URL; each repository has its own id")) << r.out;
}

}  // namespace
}  // namespace vek::e2e
