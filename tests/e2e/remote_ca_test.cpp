// A remote's CA file named by a relative path in the repository's configuration is found beside
// the repository, wherever in its tree the command runs; one given to clone is kept absolute.
#include <filesystem>
#include <fstream>

#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class RemoteCaTest : public ServeTest {
 protected:
  RunResult run(const std::string& cwd, const std::vector<std::string>& args, std::optional<std::string> ca) {
    RunOptions opt;
    opt.cwd = cwd;
    opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"VEK_CA", ca}, {"VEK_TOKEN", std::nullopt}};
    return run_vek(args, opt);
  }
};

TEST_F(RemoteCaTest, ARelativeCaIsReadAgainstTheRepositoryRoot) {
  const TestCerts certs = make_test_certs(scratch);
  auto server = serve({"--tls-cert", certs.cert, "--tls-key", certs.key});
  ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  const std::string down = dir.path() + "/down";
  auto cloned = run(dir.path(), {"clone", base("https") + "/site", down}, certs.ca);
  ASSERT_EQ(cloned.code, 0) << cloned.err;

  stdfs::create_directories(down + "/certs");
  stdfs::create_directories(down + "/deep/er");
  stdfs::copy_file(certs.ca, down + "/certs/ca.pem");
  ASSERT_EQ(run(down, {"config", "remote.origin.ca", "certs/ca.pem"}, std::nullopt).code, 0);
  for (const std::string& where : {down, down + "/deep/er"}) {
    auto fetched = run(where, {"fetch"}, std::nullopt);
    EXPECT_EQ(fetched.code, 0) << where << ": " << fetched.err;
  }
  // Without it the server's certificate cannot be checked: the setting is what made it work.
  ASSERT_EQ(run(down, {"config", "remote.origin.ca", "certs/none.pem"}, std::nullopt).code, 0);
  EXPECT_NE(run(down + "/deep", {"fetch"}, std::nullopt).code, 0);
}

}  // namespace
}  // namespace vek::e2e
