// vek doctor contacting http(s) remotes that `vek serve` answers on loopback: this repository,
// another one, one the server does not have, a closed port, a missing CA file, and TLS with a
// private CA trusted or not. The lines, their hints and the exit code.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

class DoctorHttp : public ServeTest {
 protected:
  // The working copy doctor runs in is the served repository "site" itself.
  std::string wc() const { return root + "/site"; }
  void configure(const std::string& lines) { std::ofstream(wc() + "/.vek/config", std::ios::app) << lines; }

  struct Case {
    std::string name;
    std::string url;
    std::string extra;  // further config lines of the remote
    std::string lines;  // what doctor prints under "# remote NAME"
  };

  // Configures every case's remote, runs `vek doctor` once and compares each remote's lines.
  RunResult check(const std::vector<Case>& cases) {
    std::string config;
    for (const Case& c : cases) config += "remote." + c.name + ".url = \"" + c.url + "\"\n" + c.extra;
    configure(config);
    RunResult r = vek_in(wc(), {"doctor"});
    for (const Case& c : cases) EXPECT_EQ(section(r.out, c.name), c.lines) << c.name << "\n" << r.out;
    return r;
  }

  // The lines under "# remote NAME", each with its newline.
  static std::string section(const std::string& out, const std::string& name) {
    std::istringstream in(out);
    std::string line, lines;
    bool inside = false;
    while (std::getline(in, line)) {
      if (line.starts_with("# ")) inside = line == "# remote " + name;
      else if (inside && line.starts_with("  ")) lines += line + "\n";
      else inside = false;
    }
    return lines;
  }

  static std::string token_line(const std::string& name) {
    return "remote." + name + ".token = \"s3cret-token\"\n";
  }
};

TEST_F(DoctorHttp, PlainHttpRemotesAreContacted) {
  make_repo("other");
  auto server = serve();
  ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port()) + "/site";
  const std::string missing_ca = scratch + "/missing-ca.pem";
  const std::vector<Case> cases = {
      {"self", base() + "/site", token_line("self"), "  v " + base() + "/site is reachable and is this repository\n"},
      {"untokened", base() + "/site/", "",
       "  ! no token: fetching public repositories works, pushing will not\n"
       "    \u2192 set one with `vek config remote.untokened.token TOKEN`\n"
       "  v " + base() + "/site/ is reachable and is this repository\n"},
      {"other", base() + "/other", token_line("other"),
       "  x " + base() + "/other is a different repository\n"
       "    \u2192 check the URL; each repository has its own id\n"},
      {"nowhere", base() + "/nowhere", token_line("nowhere"),
       "  x " + base() + "/nowhere/vek/v1/capabilities: HTTP 404: capabilities of nowhere: no such repository\n"
       "    \u2192 nothing at this URL: check the owner and repository name, or create the repository on the hub "
       "first\n"},
      {"closed", closed, token_line("closed"),
       "  x " + closed + "/vek/v1/capabilities: could not connect to " + closed.substr(7, closed.size() - 12) +
           ": Connection refused\n"
           "    \u2192 nothing is listening there: check the URL and port, and that the server is running\n"},
      // A missing CA file ends the checks before any contact.
      {"noca", "https://127.0.0.1:" + std::to_string(port) + "/site",
       token_line("noca") + "remote.noca.ca = \"" + missing_ca + "\"\n",
       "  x the CA file " + missing_ca + " does not exist\n"
       "    \u2192 download the hub's certificate from /.well-known/vekhub-ca.pem and run `vek config "
       "remote.noca.ca FILE`\n"},
  };
  RunResult r = check(cases);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("x 4 problems, 3 warnings.\n")) << r.out;

  // Offline, nothing is contacted and the reachable remotes are not called sound.
  RunResult offline = vek_in(wc(), {"doctor", "--offline"});
  EXPECT_EQ(section(offline.out, "self"), "  v " + base() + "/site (not contacted)\n") << offline.out;
}

TEST_F(DoctorHttp, HttpsRemoteWithAndWithoutThePrivateCa) {
  auto certs = make_test_certs(scratch);
  auto server = serve({"--tls-cert", certs.cert, "--tls-key", certs.key});
  ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  const std::string url = base("https") + "/site";
  const std::vector<Case> cases = {
      {"trusted", url, token_line("trusted") + "remote.trusted.ca = \"" + certs.ca + "\"\n",
       "  v " + url + " is reachable and is this repository\n"},
      {"untrusted", url, token_line("untrusted"),
       "  x " + url + "/vek/v1/capabilities: TLS handshake with 127.0.0.1:" + std::to_string(port) +
           " failed: certificate verify failed: unable to get local issuer certificate\n"
           "    \u2192 the server's certificate is not trusted: for a hub with a self-signed certificate, download it "
           "from /.well-known/vekhub-ca.pem on the hub and run `vek config remote.untrusted.ca FILE`\n"},
  };
  RunResult r = check(cases);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.out.ends_with("x 1 problem, 2 warnings.\n")) << r.out;
}

}  // namespace
}  // namespace vek::e2e
