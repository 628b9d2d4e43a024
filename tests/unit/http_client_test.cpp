// The HTTP client against a server on loopback: redirects and where credentials go, compressed
// and oddly framed replies, the kept connection replaced when the server closed it, large
// request bodies, and requests refused before anything is sent.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/ops/sync/http_client.hpp"
#include "tests/unit/support/http_test_server.hpp"

namespace vek::sync {
namespace {

using testing::CannedReply;
using testing::SeenRequest;
using testing::TestServer;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

// `plain` compressed with zlib's deflate: window bits 31 give gzip's frame, 15 zlib's.
std::string deflated(const std::string& plain, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What a request looked like when it arrived: "METHOD TARGET BODY".
CannedReply echo(const SeenRequest& r) { return {200, r.method + " " + r.target + " " + r.body, {}}; }

Result<HttpReply> get(HttpClient& client, const std::string& url, std::vector<std::string> headers = {}) {
  HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  return client.send(req);
}

TEST(HttpClient, RedirectsKeepOrDropTheMethodAndResolveTheirLocation) {
  int status = 0;
  std::string location;
  TestServer server([&](const SeenRequest& r) {
    if (r.target == "/dir/start") return CannedReply{status, "", {{"Location", location}}};
    return echo(r);
  });
  struct Case {
    int status;
    std::string location;
    std::string arrived;
  };
  const std::string body = "the body";
  const std::vector<Case> cases = {
      // Methods: 303, and 301 or 302 after a POST, continue with a GET and no body.
      {301, "/final", "GET /final "},
      {302, "/final", "GET /final "},
      {303, "/final", "GET /final "},
      {307, "/final", "POST /final " + body},
      {308, "/final", "POST /final " + body},
      // Locations: relative to the directory, a query of the same path, another authority
      // without a scheme, and a whole URL; a fragment is never sent.
      {307, "final#part", "POST /dir/final " + body},
      {307, "?q=1", "POST /dir/start?q=1 " + body},
      {307, "//127.0.0.1:" + std::to_string(server.port()) + "/other", "POST /other " + body},
      {307, server.url() + "/whole path", "POST /whole%20path " + body},
  };
  HttpClient client(nullptr, 1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    status = c.status;
    location = c.location;
    HttpRequest req;
    req.post = true;
    req.url = server.url() + "/dir/start";
    req.body = as_bytes(body);
    auto reply = client.send(req);
    ASSERT_TRUE(reply) << error_text(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(text_of(reply->body), c.arrived);
  }
  // One connection served every hop, all on one origin.
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, CredentialsGoOnlyToTheOriginTheyWereGivenFor) {
  // Home sends the client to the other origin, which sends it back home.
  std::string home_url;
  TestServer other([&](const SeenRequest& r) {
    if (r.target == "/b") return CannedReply{302, "", {{"Location", home_url + "/c"}}};
    return echo(r);
  });
  TestServer home([&](const SeenRequest& r) {
    if (r.target == "/a") return CannedReply{302, "", {{"Location", other.url() + "/b"}}};
    return echo(r);
  });
  home_url = home.url();
  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> headers;
    std::string expected;  // the Authorization header the first origin saw
  };
  const std::string authority = home.url().substr(7);
  const std::vector<Case> cases = {
      {"bearer token", home.url() + "/a", {"Authorization: Bearer sekret"}, "Bearer sekret"},
      {"user and password of the URL", "http://ann:p%40ss@" + authority + "/a", {}, "Basic YW5uOnBAc3M="},
      {"token before the URL's", "http://ann:pw@" + authority + "/a", {"authorization: Bearer t"}, "Bearer t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClient client(nullptr, 1 << 20);
    const std::size_t home_before = home.requests().size();
    const std::size_t other_before = other.requests().size();
    auto reply = get(client, c.url, c.headers);
    ASSERT_TRUE(reply) << error_text(reply);
    EXPECT_EQ(text_of(reply->body), "GET /c ");
    // Home saw /a and, coming back, /c with the credentials; the other origin saw neither.
    const auto seen_home = home.requests();
    ASSERT_EQ(seen_home.size(), home_before + 2);
    for (std::size_t i = home_before; i < seen_home.size(); ++i) {
      ASSERT_TRUE(seen_home[i].has("authorization")) << seen_home[i].target;
      EXPECT_EQ(seen_home[i].headers.at("authorization"), c.expected);
    }
    const auto seen_other = other.requests();
    ASSERT_EQ(seen_other.size(), other_before + 1);
    for (std::size_t i = other_before; i < seen_other.size(); ++i) EXPECT_FALSE(seen_other[i].has("authorization"));
  }
}

TEST(HttpClient, CompressedRepliesDecodeOrFailAsUnreadable) {
  const std::string text(100000, 'a');
  const std::string gz = deflated(text, 31);
  CannedReply canned;
  TestServer server([&](const SeenRequest&) { return canned; });
  const std::string url = server.url() + "/x";
  struct Case {
    const char* what;
    CannedReply reply;
    std::string result;  // the body, or the failure
  };
  const std::vector<Case> cases = {
      {"gzip", {200, gz, {{"Content-Encoding", "gzip"}}}, text},
      {"named in capitals", {200, gz, {{"Content-Encoding", "GZIP"}}}, text},
      {"zlib's deflate", {200, deflated(text, 15), {{"Content-Encoding", "deflate"}}}, text},
      {"a refusal's text", {404, deflated("  gone  ", 31), {{"Content-Encoding", "gzip"}}},
       url + ": HTTP 404: gone\n  hint: nothing at this URL: check the owner and repository name, or create the "
             "repository on the hub first"},
      {"corrupt", {200, "not gzip at all", {{"Content-Encoding", "gzip"}}},
       url + ": the compressed reply does not decode: incorrect header check"},
      {"cut short", {200, gz.substr(0, gz.size() / 2), {{"Content-Encoding", "gzip"}}},
       url + ": the compressed reply ends early"},
      {"not asked for", {200, "x", {{"Content-Encoding", "br"}}},
       url + ": the reply's content encoding \"br\" is not supported"},
  };
  HttpClient client(nullptr, 1 << 20);
  for (const Case& c : cases) {
    canned = c.reply;
    auto reply = get(client, url);
    EXPECT_EQ(reply ? text_of(reply->body) : error_text(reply), c.result) << c.what;
  }
}

TEST(HttpClient, RepliesFramedEveryWay) {
  std::string raw;
  bool drop = false;
  TestServer server([&](const SeenRequest&) {
    CannedReply r;
    r.raw = raw;
    r.drop = drop;
    return r;
  });
  const std::string url = server.url() + "/x";
  const std::string at = server.url().substr(7);
  struct Case {
    const char* what;
    std::string raw;
    bool drop;
    std::string result;  // the body, or the failure
  };
  const std::vector<Case> cases = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false,
       "hello world"},
      {"until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", false, "to the end"},
      {"after an interim reply", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       "ok"},
      {"a redirect without a location is final", "HTTP/1.1 302 Found\r\nContent-Length: 4\r\n\r\nhere", false, "here"},
      {"shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", false,
       url + ": the reply ends early"},
      {"not HTTP", "SMTP ready\r\n\r\n", false, url + ": reading the reply from " + at + ": bad version"},
      {"no reply at all", "", true, url + ": the server at " + at + " closed the connection without a reply"},
  };
  for (const Case& c : cases) {
    raw = c.raw;
    drop = c.drop;
    HttpClient client(nullptr, 1 << 20);
    auto reply = get(client, url);
    EXPECT_EQ(reply ? text_of(reply->body) : error_text(reply), c.result) << c.what;
  }
}

class HttpClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("vek-http-client-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    ca_ = new testing::PrivateCa(testing::make_private_ca(dir_->string()));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete ca_;
    delete dir_;
  }
  static std::shared_ptr<const TlsClientConfig> trusting_ca() {
    auto tls = tls_client_config(ca_->ca_cert);
    EXPECT_TRUE(tls) << error_text(tls);
    return tls ? *tls : nullptr;
  }
  static inline std::filesystem::path* dir_ = nullptr;
  static inline testing::PrivateCa* ca_ = nullptr;
};

// The three ways a request travels: plain HTTP/1.1, HTTP/1.1 over TLS, HTTP/2 over TLS.
struct Way {
  const char* what;
  bool tls, h2;
};
const std::vector<Way> kWays = {{"http", false, false}, {"https", true, false}, {"https h2", true, true}};

TEST_F(HttpClientTls, KeptConnectionIsReplacedWhenTheServerClosedIt) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    const bool tls = way.tls;
    int drops = 0;        // requests to drop, no reply
    bool close = false;   // close the connection after the next reply
    TestServer server(
        [&](const SeenRequest& r) {
          CannedReply reply = echo(r);
          if (drops > 0) {
            --drops;
            reply.drop = true;
          }
          reply.close_after = std::exchange(close, false);
          return reply;
        },
        tls ? std::optional(ca_->server) : std::nullopt, "127.0.0.1", way.h2);
    HttpClient client(tls ? trusting_ca() : nullptr, 1 << 20);
    const std::string url = server.url() + "/x";
    struct Step {
      const char* what;
      int drops;
      bool close;
      bool ok;
      std::size_t requests;     // seen by the server so far
      std::size_t connections;  // made so far
    };
    const std::vector<Step> steps = {
        {"first request", 0, false, true, 1, 1},
        {"kept connection reused", 0, true, true, 2, 1},
        {"closed after the last reply: a new connection", 0, false, true, 3, 2},
        {"dropped once on the kept connection: sent again", 1, false, true, 5, 3},
        {"dropped on the new connection too: no third try", 2, false, false, 7, 4},
        {"and the next request connects afresh", 0, false, true, 8, 5},
    };
    for (const Step& s : steps) {
      drops = s.drops;
      close = s.close;
      auto reply = get(client, url);
      EXPECT_EQ(reply.has_value(), s.ok) << s.what << ": " << error_text(reply);
      if (!s.ok) {
        EXPECT_EQ(error_text(reply),
                  url + ": the server at " + url.substr(url.find("//") + 2, url.size() - url.find("//") - 4) +
                      " closed the connection without a reply")
            << s.what;
      }
      EXPECT_EQ(server.requests().size(), s.requests) << s.what;
      EXPECT_EQ(server.connections(), s.connections) << s.what;
      EXPECT_EQ(server.requests().back().version, way.h2 ? "2" : "1.1") << s.what;
    }
  }
}

// A body made as it is sent: `total` bytes of a pattern in pieces, failing once `fail_at` bytes
// are out when set.
class PatternBody final : public BodyProducer {
 public:
  PatternBody(std::size_t total, std::optional<std::size_t> fail_at) : total_(total), fail_at_(fail_at) {}
  Result<void> restart() override {
    ++starts;
    made_ = 0;
    return {};
  }
  Result<bool> next(Bytes& out, std::size_t want) override {
    if (fail_at_ && made_ >= *fail_at_) return fail_msg("the store went away");
    const std::size_t n = std::min({want, total_ - made_, std::size_t{70000}});
    for (std::size_t i = 0; i < n; ++i) out.push_back(pattern(made_ + i));
    made_ += n;
    return made_ < total_;
  }
  static std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 16)); }
  int starts = 0;

 private:
  std::size_t total_, made_ = 0;
  std::optional<std::size_t> fail_at_;
};

// A produced body goes whole on every way, with no length declared (chunked over HTTP/1.1,
// frames over HTTP/2), and from its start again when the request is sent once more; one whose
// producer fails midway ends the request with the reason, and the server never takes it.
TEST_F(HttpClientTls, AProducedBodyGoesWholeOrNotAtAll) {
  const std::size_t total = 3 << 20;
  std::string whole(total, '\0');
  for (std::size_t i = 0; i < total; ++i) whole[i] = static_cast<char>(PatternBody::pattern(i));
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    int drops = 0;
    TestServer server(
        [&](const SeenRequest& r) {
          CannedReply reply{200, std::to_string(r.body.size()), {}};
          if (drops > 0) {
            --drops;
            reply.drop = true;
          }
          return reply;
        },
        way.tls ? std::optional(ca_->server) : std::nullopt, "127.0.0.1", way.h2);
    HttpClient client(way.tls ? trusting_ca() : nullptr, 1 << 20);
    ASSERT_TRUE(get(client, server.url() + "/first"));  // a kept connection, for the drop below
    HttpRequest req;
    req.post = true;
    req.url = server.url() + "/push";
    PatternBody body(total, std::nullopt);
    req.produce = &body;
    drops = 1;
    auto reply = client.send(req);
    ASSERT_TRUE(reply) << error_text(reply);
    EXPECT_EQ(text_of(reply->body), std::to_string(total));
    EXPECT_EQ(body.starts, 2);
    const SeenRequest seen = server.requests().back();
    EXPECT_FALSE(seen.headers.contains("content-length"));
    EXPECT_TRUE(seen.body == whole);

    const std::size_t seen_before = server.requests().size();
    PatternBody failing(total, std::size_t{1} << 20);
    req.produce = &failing;
    auto failed = client.send(req);
    ASSERT_FALSE(failed);
    EXPECT_NE(error_text(failed).find("making the request's body: the store went away"), std::string::npos)
        << error_text(failed);
    EXPECT_EQ(server.requests().size(), seen_before);
    ASSERT_TRUE(get(client, server.url() + "/after"));  // the client goes on
  }
}

// Bodies far past one TLS record go both ways, over each protocol the two sides agree on: the
// client offers HTTP/2 unless told not to, and speaks HTTP/1.1 to a server that does not take it.
TEST_F(HttpClientTls, LargeBodiesGoBothWaysOverEitherProtocol) {
  Bytes body(5 << 20);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 131 + (i >> 16));
  std::string block;
  for (int i = 0; i < 4096; ++i) block += "0123456789abcdef";
  struct Case {
    const char* what;
    bool client_h2, server_h2;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"both offer HTTP/2", true, true, "2"},
      {"the client holds to HTTP/1.1", false, true, "1.1"},
      {"the server speaks HTTP/1.1 only", true, false, "1.1"},
  };
  for (const Case& c : cases) {
    TestServer server(
        [&](const SeenRequest& r) {
          CannedReply reply{200, block, {}};
          reply.repeat_body = (r.body.size() + block.size() - 1) / block.size();
          return reply;
        },
        ca_->server, "127.0.0.1", c.server_h2);
    HttpClient client(trusting_ca(), 64 << 20, HttpOptions{.stall = kDefaultStall, .http2 = c.client_h2});
    HttpRequest req;
    req.post = true;
    req.url = server.url() + "/push";
    req.body = ByteView(body);
    auto reply = client.send(req);
    ASSERT_TRUE(reply) << c.what << ": " << error_text(reply);
    EXPECT_EQ(reply->body.size(), body.size()) << c.what;
    EXPECT_EQ(text_of(Bytes(reply->body.end() - 32, reply->body.end())), block.substr(0, 32)) << c.what;
    const SeenRequest seen = server.requests().at(0);
    EXPECT_EQ(seen.version, c.version) << c.what;
    EXPECT_EQ(seen.headers.at("content-length"), std::to_string(body.size())) << c.what;
    EXPECT_TRUE(seen.body == std::string(body.begin(), body.end())) << c.what;
  }
}

// A request's own cap holds a small answer to little, and costs the connection nothing under
// HTTP/2 (its stream alone is reset); the next request on the client is held to the client's cap.
TEST_F(HttpClientTls, ARequestsCapStopsALargerReply) {
  for (const Way& way : kWays) {
    TestServer server([](const SeenRequest&) { return CannedReply{200, std::string(1 << 20, 'x'), {}}; },
                      way.tls ? std::optional(ca_->server) : std::nullopt, "127.0.0.1", way.h2);
    HttpClient client(way.tls ? trusting_ca() : nullptr, 4 << 20);
    const std::string url = server.url() + "/caps";
    HttpRequest capped;
    capped.url = url;
    capped.reply_limit = 64 * 1024;
    auto refused = client.send(capped);
    EXPECT_EQ(error_text(refused), url + ": the reply is larger than 65536 bytes") << way.what;
    auto whole = get(client, url);
    ASSERT_TRUE(whole) << way.what << ": " << error_text(whole);
    EXPECT_EQ(whole->body.size(), std::size_t{1} << 20) << way.what;
    EXPECT_EQ(server.connections(), way.h2 ? 1u : 2u) << way.what;
  }
}

// A streamed reply goes to its consumer whole past the client's cap, since nothing is held; a
// consumer that stops ends the request, and the client serves the next one (under HTTP/2 on the
// same connection). An error's body is never streamed.
TEST_F(HttpClientTls, AStreamedReplyPassesTheCapAndCanBeStopped) {
  for (const Way& way : kWays) {
    TestServer server(
        [](const SeenRequest& r) {
          if (r.target == "/missing") return CannedReply{404, "no such thing", {}};
          CannedReply reply{200, std::string(64 * 1024, 'x'), {}};
          reply.repeat_body = 32;
          return reply;
        },
        way.tls ? std::optional(ca_->server) : std::nullopt, "127.0.0.1", way.h2);
    HttpClient client(way.tls ? trusting_ca() : nullptr, 1 << 20);
    HttpRequest req;
    req.url = server.url() + "/bundle";
    std::size_t taken = 0;
    auto whole = client.send_streamed(req, [&](ByteView piece) {
      taken += piece.size();
      return true;
    });
    ASSERT_TRUE(whole) << way.what << ": " << error_text(whole);
    EXPECT_EQ(taken, std::size_t{2} << 20) << way.what;
    EXPECT_TRUE(whole->body.empty()) << way.what;

    taken = 0;
    auto stopped = client.send_streamed(req, [&](ByteView piece) {
      taken += piece.size();
      return taken < (256 << 10);
    });
    EXPECT_EQ(error_text(stopped), req.url + ": the reply was not taken to its end") << way.what;
    EXPECT_LT(taken, std::size_t{2} << 20) << way.what;

    req.url = server.url() + "/missing";
    taken = 0;
    auto missing = client.send_streamed(req, [&](ByteView piece) {
      taken += piece.size();
      return true;
    });
    EXPECT_TRUE(error_text(missing).starts_with(req.url + ": HTTP 404: no such thing\n")) << error_text(missing);
    EXPECT_EQ(taken, 0u) << way.what;
    EXPECT_EQ(server.connections(), way.h2 ? 1u : 2u) << way.what;
  }
}

// A server that takes the request and says nothing ends it after the stall time, with the hint
// for a slow server; the client is usable again at once.
TEST_F(HttpClientTls, ASilentServerEndsTheRequestAfterTheStallTime) {
  for (const Way& way : kWays) {
    std::atomic<bool> released{false};
    TestServer server(
        [&](const SeenRequest& r) {
          for (int i = 0; i < 3000 && r.target == "/silent" && !released; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return echo(r);
        },
        way.tls ? std::optional(ca_->server) : std::nullopt, "127.0.0.1", way.h2);
    HttpClient client(way.tls ? trusting_ca() : nullptr, 1 << 20, HttpOptions{.stall = std::chrono::seconds(1)});
    const std::string at = server.url().substr(server.url().find("//") + 2);
    auto silent = get(client, server.url() + "/silent");
    released = true;
    EXPECT_EQ(error_text(silent), server.url() + "/silent: the reply from " + at +
                                      " timed out: nothing arrived in 1 second\n  hint: the server did not answer "
                                      "in time: check the network, or try again")
        << way.what;
    auto after = get(client, server.url() + "/after");
    EXPECT_EQ(after ? text_of(after->body) : error_text(after), "GET /after ") << way.what;
  }
}

// An HTTP/2 server may refuse a stream before it takes it: the request goes once more, on a new
// connection, and a second refusal is the answer.
TEST_F(HttpClientTls, ARefusedHttp2StreamIsSentOnceMore) {
  for (int refusals : {1, 2}) {
    int left = refusals;
    TestServer server(
        [&](const SeenRequest& r) {
          CannedReply reply = echo(r);
          reply.refuse_stream = left-- > 0;
          return reply;
        },
        ca_->server, "127.0.0.1", true);
    HttpClient client(trusting_ca(), 1 << 20);
    const std::string url = server.url() + "/x";
    auto reply = get(client, url);
    if (refusals == 1) {
      EXPECT_EQ(reply ? text_of(reply->body) : error_text(reply), "GET /x ");
    } else {
      EXPECT_EQ(error_text(reply), url + ": the server at " + url.substr(8, url.size() - 10) +
                                       " refused the request without taking it");
    }
    EXPECT_EQ(server.requests().size(), 2u) << refusals;
    EXPECT_EQ(server.connections(), 2u) << refusals;
  }
}

TEST_F(HttpClientTls, TheCertificateMustNameTheHostOrAddress) {
  TestServer on_named(echo, ca_->server);                     // 127.0.0.1, named in the certificate
  TestServer on_other(echo, ca_->server, "127.0.0.2");       // an address it does not name
  struct Case {
    std::string url;
    std::string failure;  // empty: the request succeeds
  };
  const std::string other_at = "127.0.0.2:" + std::to_string(on_other.port());
  const std::vector<Case> cases = {
      {on_named.url() + "/x", ""},
      {on_named.url("localhost") + "/x", ""},
      {on_other.url() + "/x", on_other.url() + "/x: TLS handshake with " + other_at +
                                  " failed: certificate verify failed: IP address mismatch\n  hint: the server's "
                                  "certificate is not trusted: for a hub with a self-signed certificate, download it "
                                  "from /.well-known/vekhub-ca.pem on the hub and run `vek config remote.<remote>.ca "
                                  "FILE`"},
  };
  for (const Case& c : cases) {
    HttpClient client(trusting_ca(), 1 << 20);
    auto reply = get(client, c.url);
    EXPECT_EQ(reply ? std::string() : error_text(reply), c.failure) << c.url;
  }
}

TEST(HttpClient, LargeRequestBodyArrivesWhole) {
  Bytes body(24 << 20);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 131 + (i >> 16));
  TestServer server([](const SeenRequest& r) { return CannedReply{200, std::to_string(r.body.size()), {}}; });
  HttpClient client(nullptr, 1 << 20);
  HttpRequest req;
  req.post = true;
  req.url = server.url() + "/push";
  req.body = ByteView(body);
  auto reply = client.send(req);
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(text_of(reply->body), std::to_string(body.size()));
  const SeenRequest seen = server.requests().at(0);
  EXPECT_EQ(seen.headers.at("content-length"), std::to_string(body.size()));
  EXPECT_TRUE(seen.body == std::string(body.begin(), body.end()));
}

TEST(HttpClient, RequestsThatWouldChangeTheirOwnHeadAreRefused) {
  TestServer server(echo);
  const std::string url = server.url() + "/x";
  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> headers;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a line break in a header", url, {"Authorization: Bearer t\r\nX-Other: 1"},
       url + ": a request header is not one \"Name: value\" line"},
      {"a bare line feed", url, {"Accept: a\nb"}, url + ": a request header is not one \"Name: value\" line"},
      {"no name", url, {"just text"}, url + ": a request header is not one \"Name: value\" line"},
      {"a line break in the URL", url + "\r\nX-Other: 1", {}, url + "\r\nX-Other: 1: malformed URL"},
      {"a blank in the host", "http://127.0.0.1 x/", {}, "http://127.0.0.1 x/: malformed URL"},
      {"a port out of range", "http://127.0.0.1:65536/", {}, "http://127.0.0.1:65536/: malformed URL"},
  };
  for (const Case& c : cases) {
    HttpClient client(nullptr, 1 << 20);
    EXPECT_EQ(error_text(get(client, c.url, c.headers)), c.failure) << c.what;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vek::sync
