// `vek serve` refuses a push too large or without a valid token as soon as it has the request's
// head, and closes the connection before the body has arrived: the HTTP client reports the
// server's refusal with its hint, not the broken connection.
#include <gtest/gtest.h>

#include "core/ops/sync/http_transport.hpp"
#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

using HttpEarlyRefusal = ServeTest;

TEST_F(HttpEarlyRefusal, RefusalBeforeTheBodyIsReadIsReported) {
  const Bytes body(32 << 20, 0x5a);
  struct Case {
    const char* what;
    std::vector<std::string> serve_args;
    std::string reply;  // the start of the failure after the URL
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"over the push limit", {"--max-push-bytes", "1000000"}, ": HTTP 413: ", ""},
      {"no valid token", {"--token", "the-right-one"}, ": HTTP 401: a valid bearer token is required to push",
       "\n  hint: the server did not accept the token: set one with `vek config remote.<remote>.token TOKEN` (a token "
       "that may push to the repository)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = serve(c.serve_args);
    ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
    sync::ConnectionSettings settings;
    settings.token = "a-wrong-one";
    auto transport = sync::HttpTransport::open(base() + "/site", settings);
    ASSERT_TRUE(transport.has_value());
    // Twice: the second on whatever connection the first one left.
    for (int round = 0; round < 2; ++round) {
      auto reply = (*transport)->exchange(true, "push", ByteView(body));
      ASSERT_FALSE(reply.has_value());
      const std::string text = reply.error().to_string();
      const std::string url = base() + "/site/vek/v1/push";
      EXPECT_TRUE(text.starts_with(url + c.reply)) << text;
      EXPECT_TRUE(text.ends_with(c.hint)) << text;
    }
  }
}

}  // namespace
}  // namespace vek::e2e
