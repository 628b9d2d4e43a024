// The built `vek` against servers that misbehave on purpose: one that never stops sending, one
// that drips a byte a second, one that says nothing, and one whose error text holds line feeds
// and terminal escapes. Each clone ends with one clear, escaped error line, holding little.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/e2e/rude_server.hpp"
#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {
namespace {

constexpr const char* kStall = "2";  // seconds of VEK_HTTP_TIMEOUT

// Waits up to `d`, in short steps, unless the server stops first.
void pause(const RudeServer& s, std::chrono::milliseconds d) {
  for (auto left = d; left.count() > 0 && !s.stopping(); left -= std::chrono::milliseconds(50))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

struct Case {
  const char* what;
  std::function<void(RudeServer&, int)> behave;
  std::string error;  // the error line after "error: {url}: "
  std::string hint;   // the hint line under it, if any
};

TEST(RudeServer, TheClientEndsWithOneEscapedLineAndHoldsLittle) {
  const std::string slow_hint = "  hint: the server did not answer in time: check the network, or try again\n";
  const std::vector<Case> cases = {
      {"an endless capabilities body",
       [](RudeServer& s, int fd) {
         RudeServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/vek-cbor\r\n\r\n");
         const std::string block(64 * 1024, 'x');
         while (!s.stopping() && RudeServer::send_all(fd, block)) {
         }
       },
       "the reply is larger than 65536 bytes", ""},
      {"a byte a second",
       [](RudeServer& s, int fd) {
         RudeServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n");
         while (!s.stopping() && RudeServer::send_all(fd, "x")) pause(s, std::chrono::seconds(1));
       },
       std::string("the reply from 127.0.0.1:{port} stalled and timed out: less than 64 KiB moved in ") + kStall +
           " seconds",
       slow_hint},
      {"no answer at all", [](RudeServer& s, int) { pause(s, std::chrono::seconds(60)); },
       std::string("the reply from 127.0.0.1:{port} timed out: nothing arrived in ") + kStall + " seconds",
       slow_hint},
      {"line feeds and escapes in an error",
       [](RudeServer&, int fd) {
         const std::string body = "no such repository\n* Cloned into /tmp/elsewhere (x, main with 1 head)\x1b[2J\tend\n";
         RudeServer::send_all(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
       },
       "HTTP 500: no such repository\\x0a* Cloned into /tmp/elsewhere (x, main with 1 head)\\x1b[2J\\x09end", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    RudeServer server([&](int fd, const std::string&) { c.behave(server, fd); });
    const std::string url = server.base() + "/repo";
    RunOptions opt;
    opt.cwd = dir.path();
    opt.env = {{"VEK_HOME", dir.path() + "/home"}, {"NO_COLOR", "1"}, {"LANG", "C"},
               {"VEK_HTTP_TIMEOUT", kStall},      {"VEK_TOKEN", std::nullopt}, {"VEK_CA", std::nullopt}};
    auto r = run_vek({"clone", url, "dest"}, opt);
    std::string error = c.error;
    if (auto at = error.find("{port}"); at != std::string::npos)
      error.replace(at, 6, url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1));
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.err, "error: " + url + "/vek/v1/capabilities: " + error + "\n" + c.hint) << c.what;
    // The client takes no more than its cap of what the server pours in.
    EXPECT_LT(r.max_rss_kb, 64 * 1024) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/dest")) << c.what;
  }
}

}  // namespace
}  // namespace vek::e2e
