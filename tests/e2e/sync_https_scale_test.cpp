// The sync commands of the built `vek` against `vek serve` over TLS with requests and replies far
// past one TLS record: a repository imported from Git with 2,000 independent heads (its have and
// want lists run to tens of kilobytes) is cloned, fetched and pulled, and a 5 MB text change
// pushed, over HTTP/1.1 and over HTTP/2.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

constexpr int kHeads = 2000;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A Git history of `commits` commits in a line, each adding a file of its own at the top: imported,
// every commit is a change that no other depends on.
void write_git_history(const std::string& git_dir, int commits) {
  ASSERT_EQ(std::system(("git init -q -b main " + git_dir).c_str()), 0);
  std::ostringstream stream;
  for (int i = 1; i <= commits; ++i) {
    stream << "commit refs/heads/main\nmark :" << i << "\ncommitter Test <test@example.com> " << 1700000000 + i
           << " +0000\ndata 9\nadd file\n";
    if (i > 1) stream << "from :" << i - 1 << "\n";
    stream << "M 644 inline f" << i << ".txt\ndata 8\ncontent\n";
  }
  std::ofstream(git_dir + "/stream") << stream.str();
  ASSERT_EQ(std::system(("git -C " + git_dir + " fast-import --quiet < " + git_dir + "/stream").c_str()), 0);
}

class SyncHttpsScaleTest : public ServeTest {
 protected:
  TestCerts certs;
  std::string version;  // VEK_HTTP_VERSION for the next runs

  void SetUp() override {
    ServeTest::SetUp();
    certs = make_test_certs(scratch);
    write_git_history(scratch + "/git", kHeads);
    auto imported = vek_in(scratch, {"git", "import", scratch + "/git", root + "/many"});
    ASSERT_EQ(imported.code, 0) << imported.err;
  }

  RunResult run(const std::string& cwd, const std::vector<std::string>& args) {
    RunOptions opt;
    opt.cwd = cwd;
    opt.env = {{"VEK_HOME", home},     {"NO_COLOR", "1"},         {"LANG", "C"},
               {"VEK_CA", certs.ca},   {"VEK_TOKEN", std::nullopt}, {"VEK_SERVE_TOKEN", std::nullopt},
               {"VEK_HTTP_VERSION", version}};
    return run_vek(args, opt);
  }
};

TEST_F(SyncHttpsScaleTest, ManyHeadsAndALargePushGoThroughOverHttp1AndHttp2) {
  auto server = serve({"--tls-cert", certs.cert, "--tls-key", certs.key});
  ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  const std::string url = base("https") + "/many";
  const std::vector<std::string> versions = {"1.1", "2"};

  // Clones of every head: the want list alone is 68 KB.
  for (const std::string& v : versions) {
    version = v;
    const std::string down = dir.path() + "/down" + v;
    auto cloned = run(dir.path(), {"clone", url, down});
    ASSERT_EQ(cloned.code, 0) << v << ": " << cloned.err;
    EXPECT_EQ(cloned.out, "* Cloned into " + stdfs::canonical(down).string() + " (" + url + ", main with " +
                              std::to_string(kHeads) + " heads)\n")
        << v;
    EXPECT_EQ(slurp(down + "/f" + std::to_string(kHeads) + ".txt"), "content\n") << v;
  }

  // One more change upstream, fetched and then pulled with a have list of every head.
  std::ofstream(root + "/many/upstream.txt") << "one more change\n";
  auto upstream = vek_in(root + "/many", {"commit", "-m", "one more"});
  ASSERT_EQ(upstream.code, 0) << upstream.err;
  for (const std::string& v : versions) {
    version = v;
    const std::string down = dir.path() + "/down" + v;
    auto fetched = run(down, {"fetch"});
    EXPECT_EQ(fetched.code, 0) << v << ": " << fetched.err;
    EXPECT_EQ(fetched.out, "* Fetched origin/main - " + std::to_string(kHeads + 1) + " heads - 1 new change\n") << v;
    auto pulled = run(down, {"pull"});
    EXPECT_EQ(pulled.code, 0) << v << ": " << pulled.err;
    EXPECT_EQ(pulled.out, "* Pulled: main now has " + std::to_string(kHeads + 1) + " heads; working copy updated\n")
        << v;
    EXPECT_EQ(slurp(down + "/upstream.txt"), "one more change\n") << v;
  }

  // A 5 MB text change pushed from each, the other taking it in by a pull before its own push.
  std::string large;
  for (int i = 0; large.size() < (5u << 20); ++i) large += "line " + std::to_string(i) + " of a large text file\n";
  for (const std::string& v : versions) {
    version = v;
    const std::string down = dir.path() + "/down" + v;
    auto pulled = run(down, {"pull"});
    ASSERT_EQ(pulled.code, 0) << v << ": " << pulled.err;
    std::ofstream(down + "/large-" + v + ".txt") << large;
    auto committed = run(down, {"commit", "-m", "large " + v});
    ASSERT_EQ(committed.code, 0) << v << ": " << committed.err;
    auto pushed = run(down, {"push"});
    EXPECT_EQ(pushed.code, 0) << v << ": " << pushed.err;
    EXPECT_EQ(pushed.out, "* Pushed origin/main - updated\n") << v;
  }
  // The served repository holds both pushes.
  for (const std::string& v : versions) {
    auto served = vek_in(root + "/many", {"cat", "-r", "main", "large-" + v + ".txt"});
    EXPECT_EQ(served.code, 0) << v << ": " << served.err;
    EXPECT_TRUE(served.out == large) << v;
  }
  server->stop();
}

}  // namespace
}  // namespace vek::e2e
