// The sync commands of the built `vek` against `vek serve` over http:// and https://: the same
// summary lines as by path, the CA file a private certificate needs, and an unbound remote's
// refusal leaving no directory behind.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SyncHttpTest : public ServeTest {
 protected:
  // Passed as VEK_CA by each later run(). It starts without a value, so the http case and the
  // first https clone run with no CA file named.
  std::optional<std::string> ca;

  RunResult run(const std::string& cwd, const std::vector<std::string>& args) {
    RunOptions opt;
    opt.cwd = cwd;
    opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"VEK_SERVE_TOKEN", std::nullopt},
               {"VEK_TOKEN", std::nullopt}, {"VEK_CA", ca}};
    return run_vek(args, opt);
  }

  // Commits straight into the served repository on disk, so the clone can learn of the change only
  // through the server. A failed ASSERT here leaves this helper, not the calling test.
  void commit_site(const std::string& text, const std::string& message) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // commit reads it.
    std::ofstream(root + "/site/hello.txt") << text;
    auto r = vek_in(root + "/site", {"commit", "-m", message});
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

TEST_F(SyncHttpTest, CloneFetchAndPullOverHttpAndHttps) {
  const TestCerts certs = make_test_certs(scratch);
  struct Case {
    std::string scheme;
    std::vector<std::string> serve_args;
  };
  const Case cases[] = {{"http", {}}, {"https", {"--tls-cert", certs.cert, "--tls-key", certs.key}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    auto server = serve(c.serve_args);
    ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
    const std::string url = base(c.scheme) + "/site";
    // Each case gets its own clone directory: down0 for http, down1 for https.
    const std::string down = dir.path() + "/down" + std::to_string(n++);

    if (c.scheme == "https") {
      // A private CA is not trusted by default: the certificate failure, its hint, no directory.
      ca.reset();
      auto refused = run(dir.path(), {"clone", url, down});
      EXPECT_EQ(refused.code, 1);
      EXPECT_NE(refused.err.find("certificate"), std::string::npos) << refused.err;
      EXPECT_NE(refused.err.find("hint:"), std::string::npos) << refused.err;
      EXPECT_FALSE(stdfs::exists(down));
      ca = certs.ca;
    }

    auto cloned = run(dir.path(), {"clone", url, down});
    ASSERT_EQ(cloned.code, 0) << cloned.err;
    // stdfs::canonical throws on a missing path, so it may run only after the clone is known to
    // have succeeded.
    EXPECT_EQ(cloned.out, "* Cloned into " + stdfs::canonical(down).string() + " (" + url + ", main with 1 head)\n");
    // Compared with the served file, not a literal, because the https case clones what the http
    // case committed: "hello again http".
    EXPECT_EQ(slurp(down + "/hello.txt"), slurp(root + "/site/hello.txt"));

    auto same = run(down, {"fetch"});
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.out, "* Fetched origin/main - 1 head - up to date\n");

    // Both cases commit to the same site, so the scheme in the text makes the second commit a real
    // change.
    commit_site("hello again " + c.scheme + "\n", "second " + c.scheme);
    auto one = run(down, {"fetch"});
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(one.out, "* Fetched origin/main - 1 head - 1 new change\n");

    // The fetch above already brought the change in; this pull moves main and the working copy to
    // it, and the next one finds nothing to do.
    auto pulled = run(down, {"pull"});
    EXPECT_EQ(pulled.code, 0) << pulled.err;
    EXPECT_EQ(pulled.out, "* Pulled: main now has 1 head; working copy updated\n");
    EXPECT_EQ(slurp(down + "/hello.txt"), "hello again " + c.scheme + "\n");
    auto again = run(down, {"pull"});
    EXPECT_EQ(again.out, "* main is up to date with origin.\n");

    auto ours = run(down, {"bookmark", "list"});
    auto theirs = vek_in(root + "/site", {"bookmark", "list"});
    EXPECT_EQ(ours.out, theirs.out);
    server->stop();
  }
}

TEST_F(SyncHttpTest, UnboundOrMissingRemoteCreatesNothing) {
  make_repo("empty");
  std::ofstream(root + "/empty/.vek/unbound") << "";
  auto server = serve();
  ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  const std::string down = dir.path() + "/down";
  auto unbound = run(dir.path(), {"clone", base() + "/empty", down});
  EXPECT_EQ(unbound.code, 1);
  EXPECT_NE(unbound.err.find("is empty and unbound"), std::string::npos) << unbound.err;
  EXPECT_FALSE(stdfs::exists(down));

  // Reuses the path of the refused clone, which must still be absent.
  auto missing = run(dir.path(), {"clone", base() + "/nothing-here", down});
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("HTTP 404"), std::string::npos) << missing.err;
  EXPECT_FALSE(stdfs::exists(down));
}

}  // namespace
}  // namespace vek::e2e
