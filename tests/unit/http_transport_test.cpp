// The HTTP transport against a server on loopback: the requests it sends, how each kind of
// failure reads, TLS with a private CA, redirects, compressed and oversized replies.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/ops/sync/hint.hpp"
#include "core/ops/sync/http_transport.hpp"
#include "tests/unit/support/http_test_server.hpp"

namespace vek::sync {
namespace {

using testing::CannedReply;
using testing::SeenRequest;
using testing::TestServer;

Hash filled(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A protocol peer: a well-formed reply for every endpoint.
CannedReply peer(const SeenRequest& r) {
  RepoId id;
  id.bytes.fill(0x5a);
  const std::string ep = r.target.substr(r.target.rfind('/') + 1);
  Bytes body;
  if (ep == "capabilities") body = protocol::encode_capabilities(id);
  else if (ep == "refs") body = protocol::encode_refs_response(id, {{"main", filled(1), {filled(2)}, std::nullopt, 4}}, std::nullopt, {}, {});
  else if (ep == "negotiate" || ep == "shallow") body = protocol::encode_hashes({filled(7), filled(8)});
  else if (ep == "push") body = protocol::encode_push_response({{"main", true, ""}});
  else {
    Bundle b;
    b.objects = {{ObjectKind::Chunk, Bytes{1, 2, 3}}};
    body = protocol::encode_bundle(b);
  }
  return {200, text_of(body), {{"Content-Type", "application/vek-cbor"}}};
}

std::unique_ptr<HttpTransport> open_ok(const std::string& url, const ConnectionSettings& s = {}) {
  auto t = HttpTransport::open(url, s);
  EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
  return t ? std::move(*t) : nullptr;
}

template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST(HttpTransport, EachOperationSendsItsRequestAndDecodesItsReply) {
  TestServer server(peer);
  ConnectionSettings s;
  s.token = "sekret";
  s.repo_id = RepoId{};
  s.repo_id->bytes.fill(0xab);
  auto t = open_ok(server.url() + "/owner/repo///", s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->base(), server.url() + "/owner/repo");

  EXPECT_EQ(t->capabilities()->bytes[0], 0x5a);
  EXPECT_EQ(t->refs()->refs.at(0).last_serial, 4u);
  const std::vector<Hash> hs = {filled(3)};
  EXPECT_EQ(t->negotiate(hs, hs).value(), (std::vector<Hash>{filled(7), filled(8)}));
  EXPECT_EQ(t->fetch(hs, 10)->objects.size(), 1u);
  EXPECT_EQ(t->objects(hs)->at(0).body, (Bytes{1, 2, 3}));
  EXPECT_EQ(t->checkpoint(hs)->objects.size(), 1u);
  EXPECT_EQ(t->shallow(hs, 2)->size(), 2u);
  auto pushed = t->push(Bundle{}, {{"main", filled(1), filled(2), false, std::nullopt}}, std::nullopt, {});
  ASSERT_TRUE(pushed) << pushed.error().to_string();
  EXPECT_EQ(pushed->at(0).name, "main");

  const auto seen = server.requests();
  struct Expect {
    const char* method;
    const char* endpoint;
    Bytes body;
  };
  const std::vector<Expect> expected = {
      {"GET", "capabilities", {}},
      {"GET", "refs", {}},
      {"POST", "negotiate", protocol::encode_negotiate_request(hs, hs)},
      {"POST", "fetch", protocol::encode_fetch_request(hs, 10)},
      {"POST", "objects", protocol::encode_hashes(hs)},
      {"POST", "checkpoint", protocol::encode_hashes(hs)},
      {"POST", "shallow", protocol::encode_shallow_request(hs, 2)},
      {"POST", "push", protocol::encode_push_request(Bundle{}, {{"main", filled(1), filled(2), false, std::nullopt}}, std::nullopt, {})},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const SeenRequest& r = seen[i];
    SCOPED_TRACE(expected[i].endpoint);
    EXPECT_EQ(r.method, expected[i].method);
    EXPECT_EQ(r.target, "/owner/repo/vek/v1/" + std::string(expected[i].endpoint));
    EXPECT_EQ(r.body, text_of(expected[i].body));
    EXPECT_EQ(r.headers.at("accept"), "application/vek-cbor");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer sekret");
    EXPECT_EQ(r.headers.at("vek-repo-id"), std::string(32, 'a').replace(0, 32, [] {
      std::string h;
      for (int k = 0; k < 16; ++k) h += "ab";
      return h;
    }()));
    EXPECT_EQ(r.has("content-type"), std::string(expected[i].method) == "POST");
    if (r.has("content-type")) {
      EXPECT_EQ(r.headers.at("content-type"), "application/vek-cbor");
    }
    EXPECT_NE(r.headers.at("accept-encoding").find("gzip"), std::string::npos);
  }
  // One connection serves every request of the transport.
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpTransport, HeadersLeftOutWithoutTokenOrRepositoryId) {
  TestServer server(peer);
  struct Case {
    const char* what;
    std::optional<std::string> token;
    bool with_id;
    std::optional<std::string> authorization;
    std::optional<std::string> repo_id;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, false, std::nullopt, std::nullopt},
      {"empty token, unbound caller", std::string(), true, std::string("Bearer"), std::string(32, '0')},
  };
  for (const Case& c : cases) {
    ConnectionSettings s;
    s.token = c.token;
    if (c.with_id) s.repo_id = RepoId{};
    auto t = open_ok(server.url(), s);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->capabilities()) << c.what;
    const SeenRequest r = server.requests().back();
    EXPECT_EQ(r.target, "/vek/v1/capabilities") << c.what;
    // The server trims the blank after "Bearer"; that the header came at all is what counts.
    EXPECT_EQ(r.has("authorization") ? std::optional(r.headers.at("authorization")) : std::nullopt, c.authorization) << c.what;
    EXPECT_EQ(r.has("vek-repo-id") ? std::optional(r.headers.at("vek-repo-id")) : std::nullopt, c.repo_id) << c.what;
  }
}

TEST(HttpTransport, RefusedRequestsReadAsStatusBodyAndHint) {
  std::string body;
  int status = 0;
  std::size_t repeat = 1;
  TestServer server([&](const SeenRequest&) { return CannedReply{status, body, {}, repeat}; });
  auto t = open_ok(server.url() + "/r");
  ASSERT_TRUE(t);
  const std::string url = server.url() + "/r/vek/v1/push";
  const std::string token_hint =
      "the server did not accept the token: set one with `vek config remote.<remote>.token TOKEN` (a token that may push "
      "to the repository)";
  const std::string url_hint =
      "nothing at this URL: check the owner and repository name, or create the repository on the hub first";
  struct Case {
    int status;
    std::string body;
    std::size_t repeat;
    std::string message;
  };
  const std::vector<Case> cases = {
      {401, "  bad token\n", 1, url + ": HTTP 401: bad token\n  hint: " + token_hint},
      {403, "no", 1,
       url + ": HTTP 403: no\n  hint: the token or account lacks permission: pushing needs a token with write access to "
             "the repository"},
      {404, "", 1, url + ": HTTP 404: \n  hint: " + url_hint},
      {404, "certificate unknown", 1, url + ": HTTP 404: certificate unknown\n  hint: " + url_hint},
      {413, "too large", 1, url + ": HTTP 413: too large"},
      {500, "boom \x1b[31m\xff", 1, url + ": HTTP 500: boom \\x1b[31m\xef\xbf\xbd"},
      // A body beyond 10 MiB is not shown at all.
      {500, std::string(1 << 20, 'x'), 11, url + ": HTTP 500: "},
  };
  for (const Case& c : cases) {
    status = c.status;
    body = c.body;
    repeat = c.repeat;
    auto r = t->push(Bundle{}, {}, std::nullopt, {});
    EXPECT_EQ(error_text(r), c.message) << c.status;
  }
  // A long body is cut short.
  status = 500;
  body = std::string(5000, 'y');
  repeat = 1;
  const std::string cut = error_text(t->capabilities());
  EXPECT_LT(cut.size(), 2200u);
  EXPECT_TRUE(cut.ends_with("y...")) << cut;
}

TEST(HttpTransport, RepliesThatDoNotDecodeFailWithTheDecoderError) {
  std::string body;
  TestServer server([&](const SeenRequest&) { return CannedReply{200, body, {}}; });
  auto t = open_ok(server.url());
  ASSERT_TRUE(t);
  body = text_of(cbor::encode(cbor::Value::map({{0, cbor::Value::array({cbor::Value::uint(2)})}})));
  EXPECT_EQ(error_text(t->capabilities()), "remote does not speak protocol version 1");
  body = "not cbor";
  EXPECT_TRUE(error_text(t->refs()).starts_with("cbor: ")) << error_text(t->refs());
  // The transport stays usable after a failure.
  body = text_of(protocol::encode_hashes({}));
  EXPECT_TRUE(t->negotiate({}, {}).has_value());
}

TEST(HttpTransport, OversizedRepliesAreRefusedAsTheyArrive) {
  std::string gz;
  {
    // 64 MiB of zeros in well under a megabyte.
    const std::string zeros(64 << 20, '\0');
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    gz.resize(deflateBound(&z, zeros.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    deflate(&z, Z_FINISH);
    gz.resize(z.total_out);
    deflateEnd(&z);
  }
  bool compressed = false;
  TestServer server([&](const SeenRequest&) {
    if (compressed) return CannedReply{200, gz, {{"Content-Encoding", "gzip"}}};
    return CannedReply{200, std::string(1 << 20, 'z'), {}, 8};
  });
  ConnectionSettings s;
  s.reply_limit = 4 << 20;
  auto t = open_ok(server.url(), s);
  ASSERT_TRUE(t);
  const std::string message = server.url() + "/vek/v1/fetch: the reply is larger than 4194304 bytes";
  EXPECT_EQ(error_text(t->fetch({}, std::nullopt)), message);
  compressed = true;
  EXPECT_EQ(error_text(t->fetch({}, std::nullopt)), message);
}

TEST(HttpTransport, GzipRepliesAreDecompressed) {
  const Bytes plain = protocol::encode_hashes({filled(1), filled(2)});
  std::string gz(compressBound(plain.size()) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  deflate(&z, Z_FINISH);
  gz.resize(z.total_out);
  deflateEnd(&z);
  TestServer server([&](const SeenRequest&) { return CannedReply{200, gz, {{"Content-Encoding", "gzip"}}}; });
  auto t = open_ok(server.url());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->negotiate({}, {}).value(), (std::vector<Hash>{filled(1), filled(2)}));
}

class HttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("vek-http-tls-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    ca_ = new testing::PrivateCa(testing::make_private_ca(dir_->string()));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete ca_;
    delete dir_;
  }
  static std::string write(const std::string& name, const std::string& text) {
    auto p = (*dir_ / name).string();
    std::ofstream(p) << text;
    return p;
  }
  static inline std::filesystem::path* dir_ = nullptr;
  static inline testing::PrivateCa* ca_ = nullptr;
};

TEST_F(HttpTls, PrivateCaIsTrustedOnlyWhenGiven) {
  TestServer server(peer, ca_->server);
  auto plain = open_ok(server.url());
  ASSERT_TRUE(plain);
  const std::string failure = error_text(plain->capabilities());
  EXPECT_TRUE(failure.starts_with(server.url() + "/vek/v1/capabilities: ")) << failure;
  EXPECT_TRUE(failure.ends_with(
      "\n  hint: the server's certificate is not trusted: for a hub with a self-signed certificate, download it from "
      "/.well-known/vekhub-ca.pem on the hub and run `vek config remote.<remote>.ca FILE`"))
      << failure;

  ConnectionSettings s;
  s.ca = ca_->ca_cert;
  auto trusted = open_ok(server.url(), s);
  ASSERT_TRUE(trusted);
  auto caps = trusted->capabilities();
  EXPECT_TRUE(caps.has_value()) << error_text(caps);

  // The same file through VEK_CA, as for a URL typed on the command line.
  ::setenv("VEK_CA", ca_->ca_cert.c_str(), 1);
  auto from_env = open_ok(server.url(), ConnectionSettings::from_environment(UrlOrigin::User));
  ::unsetenv("VEK_CA");
  ASSERT_TRUE(from_env);
  caps = from_env->capabilities();
  EXPECT_TRUE(caps.has_value()) << error_text(caps);
}

TEST_F(HttpTls, CaFileErrorsFailTheOpening) {
  const std::string missing = (*dir_ / "missing.pem").string();
  const std::string key_only = write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const std::string empty = write("empty.pem", "");
  const std::string open_block = write("open.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  const std::string not_b64 = write("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
  const std::string not_der = write("notder.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {missing, "reading CA file " + missing + ": No such file or directory"},
      {key_only, "CA file " + key_only + " holds no certificates"},
      {empty, "CA file " + empty + " holds no certificates"},
      {open_block, "parsing CA file " + open_block + ": a certificate block has no end line"},
      {not_b64, "parsing CA file " + not_b64 + ": certificate 1 is not base64"},
      {not_der, "CA file " + not_der + ": certificate 1 is not a DER certificate"},
  };
  for (const Case& c : cases) {
    ConnectionSettings s;
    s.ca = c.path;
    EXPECT_EQ(error_text(HttpTransport::open("https://127.0.0.1:1/r", s)), c.message);
  }
  // A DER sequence that is no certificate (one integer): refused by the TLS library, in its words.
  const std::string not_x509 = write("notx509.pem", "-----BEGIN CERTIFICATE-----\nMAMCAQU=\n-----END CERTIFICATE-----\n");
  ConnectionSettings s;
  s.ca = not_x509;
  const std::string refused = error_text(HttpTransport::open("https://127.0.0.1:1/r", s));
  EXPECT_TRUE(refused.starts_with("CA file " + not_x509 + ": certificate 1: error:")) << refused;
}

TEST(HttpTransport, UrlForms) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"HTTP://127.0.0.1/r", "unsupported remote URL HTTP://127.0.0.1/r"},
      {"ftp://127.0.0.1/r", "unsupported remote URL ftp://127.0.0.1/r"},
      {"file:///tmp/r", "unsupported remote URL file:///tmp/r"},
      {"https://user:pw@/r", "unsupported remote URL https:///r"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(HttpTransport::open(c.url, {})), c.error) << c.url;
  auto t = open_ok("http://h/r///");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->base(), "http://h/r");
}

// The stall time and the HTTP version from the environment: good values taken, others refuse
// the opening, naming the variable and what it may hold.
TEST(HttpTransport, HttpSettingsFromTheEnvironment) {
  struct Case {
    const char* timeout;
    const char* version;
    std::string error;  // empty: the settings below
    long stall;
    bool http2;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "", 120, true},
      {"7", "1.1", "", 7, false},
      {"999999", "2", "", 999999, true},
      {"0", nullptr, "VEK_HTTP_TIMEOUT must be a whole number of seconds from 1 to 999999, not 0", 0, false},
      {"1.5", nullptr, "VEK_HTTP_TIMEOUT must be a whole number of seconds from 1 to 999999, not 1.5", 0, false},
      {"1000000", nullptr, "VEK_HTTP_TIMEOUT must be a whole number of seconds from 1 to 999999, not 1000000", 0,
       false},
      {nullptr, "3\n", "VEK_HTTP_VERSION must be 1.1 or 2, not 3", 0, false},
      {nullptr, "h2", "VEK_HTTP_VERSION must be 1.1 or 2, not h2", 0, false},
  };
  for (const Case& c : cases) {
    if (c.timeout) ::setenv("VEK_HTTP_TIMEOUT", c.timeout, 1);
    if (c.version) ::setenv("VEK_HTTP_VERSION", c.version, 1);
    auto options = http_options_from_environment();
    auto opened = HttpTransport::open("http://127.0.0.1/r", {});
    ::unsetenv("VEK_HTTP_TIMEOUT");
    ::unsetenv("VEK_HTTP_VERSION");
    if (c.error.empty()) {
      ASSERT_TRUE(options.has_value()) << error_text(options);
      EXPECT_EQ(options->stall.count(), c.stall);
      EXPECT_EQ(options->http2, c.http2);
      EXPECT_TRUE(opened.has_value());
    } else {
      EXPECT_EQ(error_text(options), c.error);
      EXPECT_EQ(error_text(opened), c.error);
    }
  }
}

TEST(HttpTransport, FailuresBelowHttpCarryTheirHints) {
  // A port nobody listens on: a server started and stopped.
  std::string closed;
  { closed = TestServer(peer).url(); }
  auto refused = open_ok("http://user:secret@" + closed.substr(7) + "/r");
  ASSERT_TRUE(refused);
  const std::string r = error_text(refused->capabilities());
  EXPECT_TRUE(r.starts_with(closed + "/r/vek/v1/capabilities: ")) << r;  // no credentials shown
  EXPECT_TRUE(r.ends_with("\n  hint: nothing is listening there: check the URL and port, and that the server is running")) << r;

  // A label longer than 63 bytes is refused by the resolver itself, with no query sent.
  auto unresolvable = open_ok("http://" + std::string(64, 'a') + ".invalid/r");
  ASSERT_TRUE(unresolvable);
  const std::string u = error_text(unresolvable->refs());
  EXPECT_TRUE(u.ends_with("\n  hint: the host name does not resolve: check the URL")) << u;
}

TEST(HttpTransport, RedirectsAreFollowedWithinFiveAndKeepTheTokenAtHome) {
  TestServer other(peer);
  int hops = 0;
  std::string where;
  TestServer home([&](const SeenRequest& r) {
    const int n = std::stoi(r.target.substr(1, r.target.find('/', 1) - 1));
    if (n < hops) return CannedReply{307, "", {{"Location", "/" + std::to_string(n + 1) + "/vek/v1/capabilities"}}};
    if (!where.empty()) return CannedReply{307, "", {{"Location", where}}};
    return peer(r);
  });
  ConnectionSettings s;
  s.token = "sekret";
  auto t = open_ok(home.url() + "/0", s);
  ASSERT_TRUE(t);

  hops = 5;
  ASSERT_TRUE(t->capabilities().has_value());
  EXPECT_EQ(home.requests().back().target, "/5/vek/v1/capabilities");
  EXPECT_EQ(home.requests().back().headers.at("authorization"), "Bearer sekret");
  hops = 6;
  const std::string too_many = error_text(t->capabilities());
  EXPECT_NE(too_many.find("redirect"), std::string::npos) << too_many;

  struct Case {
    const char* what;
    std::string location;
  };
  TestServer elsewhere(peer, std::nullopt, "127.0.0.2");
  const std::vector<Case> cases = {
      {"another port", other.url() + "/vek/v1/capabilities"},
      {"another host", elsewhere.url() + "/vek/v1/capabilities"},
  };
  hops = 0;
  for (const Case& c : cases) {
    where = c.location;
    ASSERT_TRUE(t->capabilities().has_value()) << c.what;
  }
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has("authorization"));
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].has("authorization"));

  where = "ftp://127.0.0.1/x";
  EXPECT_FALSE(t->capabilities().has_value());
}

TEST(HttpTransport, TokenFromTheEnvironmentStaysOffPlainHttpToOtherMachines) {
  struct Case {
    const char* what;
    std::string url;
    TokenOrigin origin;
    bool sent;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"loopback over http", "http://127.0.0.1:1/r", TokenOrigin::Environment, true, 0},
      {"localhost over http", "http://localhost:1/r", TokenOrigin::Environment, true, 0},
      {"https anywhere", "https://example.org/r", TokenOrigin::Environment, true, 0},
      {"environment over http", "http://example.org/r", TokenOrigin::Environment, false, 1},
      {"configured over http", "http://example.org/r", TokenOrigin::Configured, true, 1},
  };
  for (const Case& c : cases) {
    ConnectionSettings s;
    s.token = "t";
    s.token_origin = c.origin;
    auto t = open_ok(c.url, s);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->warnings().size(), c.warnings) << c.what;
  }
  // Whether it is sent: a loopback server sees it; the refused case is checked by the warning
  // text, since no request may leave this machine.
  ConnectionSettings s;
  s.token = "t";
  auto t = open_ok("http://example.org/r", s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->warnings().at(0),
            "warning: not sending the token from VEK_TOKEN to http://example.org/r: it would travel unencrypted over "
            "http://; configure it for the remote to send it anyway");

  ::setenv("VEK_TOKEN", "envtoken", 1);
  EXPECT_EQ(ConnectionSettings::from_environment(UrlOrigin::User).token, std::optional<std::string>("envtoken"));
  EXPECT_EQ(ConnectionSettings::from_environment(UrlOrigin::RepositoryContent).token, std::nullopt);
  ::setenv("VEK_TOKEN", "", 1);
  EXPECT_EQ(ConnectionSettings::from_environment(UrlOrigin::User).token, std::optional<std::string>(""));
  ::unsetenv("VEK_TOKEN");
}

TEST(HttpTransport, ProxiesNamedByTheEnvironmentAreIgnored) {
  TestServer proxy([](const SeenRequest&) { return CannedReply{502, "via proxy", {}}; });
  TestServer server(peer);
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(var, proxy.url().c_str(), 1);
  auto t = open_ok(server.url());
  ASSERT_TRUE(t);
  auto r = t->capabilities();
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(var);
  EXPECT_TRUE(r.has_value()) << error_text(r);
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpTransport, HubGetJsonSendsJsonAcceptAndToken) {
  TestServer server([](const SeenRequest&) { return CannedReply{200, "{\"ok\":true}", {}}; });
  ConnectionSettings s;
  s.token = "t";
  s.repo_id = RepoId{};
  auto body = hub_get_json(server.url() + "/api/v1/x", s);
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(text_of(*body), "{\"ok\":true}");
  const SeenRequest r = server.requests().at(0);
  EXPECT_EQ(r.target, "/api/v1/x");
  EXPECT_EQ(r.headers.at("accept"), "application/json");
  EXPECT_EQ(r.headers.at("authorization"), "Bearer t");
  EXPECT_FALSE(r.has("vek-repo-id"));
}

TEST(HttpHint, RulesInOrder) {
  struct Case {
    const char* message;
    std::optional<std::string> starts;
  };
  const std::vector<Case> cases = {
      {"u: HTTP 401: x", "the server did not accept the token"},
      {"u: HTTP 404: bad certificate", "nothing at this URL"},
      {"SSL certificate problem: unable to get local issuer certificate", "the server's certificate is not trusted"},
      {"Couldn't connect to server (Connection refused)", "nothing is listening there"},
      {"Could not resolve host: x (dns lookup failed)", "the host name does not resolve"},
      {"Timeout was reached", "the server did not answer in time"},
      {"u: HTTP 500: oops", std::nullopt},
  };
  for (const Case& c : cases) {
    auto h = error_hint(c.message);
    EXPECT_EQ(h.has_value(), c.starts.has_value()) << c.message;
    if (h && c.starts) {
      EXPECT_TRUE(h->starts_with(*c.starts)) << c.message << " -> " << *h;
    }
  }
}

}  // namespace
}  // namespace vek::sync
