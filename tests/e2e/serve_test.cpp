// `vek serve` end to end: the banner and warnings, the start-up failures, the replies and log
// lines of the request checks, push tokens, HTTP/2, keep-alive and TLS, driven with curl and
// with the program's own HTTP client.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/fs/fs.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/http_transport.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/protocol/messages.hpp"
#include "core/repo/repo.hpp"
#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

const std::string kPlainWarning =
    "warning: serving plain HTTP on a non-loopback address; put a TLS terminator in front or pass "
    "--tls-cert/--tls-key";

TEST_F(ServeTest, BannerAndWarnings) {
  auto certs = make_test_certs(scratch);
  struct Case {
    std::string host;
    std::vector<std::string> extra;
    std::string scheme, note;
    bool plain_warning, push_warning;
  } cases[] = {
      {"127.0.0.1", {}, "http", "open: no push tokens configured", false, false},
      {"localhost", {}, "http", "open: no push tokens configured", false, false},
      {"0.0.0.0", {}, "http", "open: no push tokens configured", true, true},
      {"0.0.0.0", {"--token", "tok-one", "--token", "tok-two"}, "http", "push requires a token", true, false},
      {"0.0.0.0", {"--tls-cert", certs.cert, "--tls-key", certs.key, "--token", "tok-one"}, "https",
       "push requires a token", false, false},
      {"0.0.0.0", {"--tls-cert", certs.cert, "--tls-key", certs.key}, "https", "open: no push tokens configured", false,
       true},
  };
  std::string canonical = stdfs::canonical(root).string();
  for (const auto& c : cases) {
    int p = free_port();
    std::string bind = c.host + ":" + std::to_string(p);
    std::vector<std::string> args{"--root", root, "--bind", bind};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ServeProcess server(args, {}, scratch);
    ASSERT_TRUE(server.running()) << bind << " " << server.err();
    // The warnings follow the banner, so seeing the banner does not mean they are written yet.
    // They come before the server starts serving: once a request has its reply, they are there.
    std::string reach = (c.host == "0.0.0.0" ? "127.0.0.1" : c.host) + ":" + std::to_string(p);
    ASSERT_NE(curl({"-k"}, c.scheme + "://" + reach + "/", scratch).status, 0) << bind << " " << server.err();
    EXPECT_EQ(server.out(), "Serving repositories under " + canonical + " on " + c.scheme + "://" + bind +
                                "/<repo>/vek/v1/ (" + c.note + ")\n");
    std::string err = server.err();
    EXPECT_EQ(err.find(kPlainWarning) != std::string::npos, c.plain_warning) << bind << ": " << err;
    EXPECT_EQ(err.find("warning: anybody who reaches this address may push") != std::string::npos, c.push_warning)
        << bind << ": " << err;
    // Tokens are never shown.
    EXPECT_EQ((server.out() + err).find("tok-"), std::string::npos);
  }
}

TEST_F(ServeTest, StartupFailures) {
  auto certs = make_test_certs(scratch);
  std::ofstream(scratch + "/two.key") << read_file(certs.key) << read_file(certs.key);
  std::ofstream(scratch + "/broken.pem") << "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";
  std::ofstream(scratch + "/blank-token") << "good-token\n  padded\n";
  int p = free_port();
  std::string bind = "127.0.0.1:" + std::to_string(p);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error (after any warning)
    bool banner;
  } cases[] = {
      {{"--bind", "nonsense"}, 1, "error: binding nonsense: ", false},
      {{"--bind", bind, "--root", dir.path() + "/missing"}, 1,
       "error: serving root " + dir.path() + "/missing: No such file or directory", false},
      {{"--bind", bind, "--tls-cert", certs.cert}, 2, "", false},
      {{"--bind", bind, "--token", "tab\tinside"}, 1, "error: a push token must be", false},
      {{"--bind", bind, "--token", " spaced"}, 1, "error: a push token must be", false},
      {{"--bind", bind, "--token-file", scratch + "/blank-token"}, 1, "error: a push token must be", false},
      {{"--bind", bind, "--tls-cert", scratch + "/none.pem", "--tls-key", certs.key}, 1,
       "error: loading TLS files: failed to read from file `" + scratch + "/none.pem`: No such file or directory", true},
      {{"--bind", bind, "--tls-cert", certs.cert, "--tls-key", scratch + "/two.key"}, 1,
       "error: loading TLS files: The private key file containsed multiple keys (it must only contain one)", true},
      {{"--bind", bind, "--tls-cert", certs.cert, "--tls-key", certs.cert}, 1,
       "error: loading TLS files: The private key file contained no keys", true},
      {{"--bind", bind, "--tls-cert", certs.cert, "--tls-key", scratch + "/broken.pem"}, 1,
       "error: loading TLS files: failed to parse PEM", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"serve"};
    if (std::find(c.args.begin(), c.args.end(), "--root") == c.args.end()) args.insert(args.end(), {"--root", root});
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vek_in(scratch, args);
    EXPECT_EQ(r.code, c.code) << args.back() << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out.starts_with("Serving repositories"), c.banner) << r.out;
  }
}

TEST_F(ServeTest, RepliesOfTheRequestChecks) {
  stdfs::create_directories(root + "/broken/.vek");  // a repository that does not open
  auto server = serve({"--token", "s3cret"});
  ASSERT_TRUE(server && server->running());
  std::string b = base();
  std::string big = scratch + "/big", exact = scratch + "/exact";
  {
    std::ofstream(big, std::ios::binary) << std::string(2'097'153, 'x');
    std::ofstream(exact, std::ios::binary) << std::string(2'097'152, 'x');
  }
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;  // "*": not compared
    bool logged;
  } cases[] = {
      {{}, "/site/vek/v1/capabilities", 200, "*", false},
      {{}, "/", 404, "", false},
      {{}, "/site/vek/v1/capabilities/", 404, "", false},
      {{}, "/site/extra/vek/v1/capabilities", 404, "", false},
      {{}, "/%ff/vek/v1/capabilities", 400, "*", false},
      {{}, "/site/vek/v1/Capabilities", 404, "no such endpoint", false},
      {{"-X", "POST"}, "/site/vek/v1/refs", 405, "refs is GET", false},
      {{}, "/site/vek/v1/push", 405, "push is POST", false},
      {{"-I"}, "/site/vek/v1/capabilities", 405, "*", false},
      {{"-X", "POST", "--data-binary", "x"}, "/nowhere/vek/v1/push", 401, "a valid bearer token is required to push", false},
      {{"-X", "POST", "--data-binary", "x", "-H", "Authorization: Bearer wrong"}, "/site/vek/v1/push", 401,
       "a valid bearer token is required to push", false},
      {{"-X", "POST", "--data-binary", "x"}, "/nowhere/vek/v1/fetch", 404, "fetch of nowhere: no such repository", true},
      {{"-X", "POST", "--data-binary", "x"}, "/site/vek/v1/negotiate", 400, "negotiate of site: cbor:*", true},
      {{"-X", "POST", "--data-binary", "@" + big}, "/site/vek/v1/negotiate", 413,
       "Failed to buffer the request body: length limit exceeded", false},
      {{"-X", "POST", "--data-binary", "@" + big}, "/site/vek/v1/bogus", 413,
       "Failed to buffer the request body: length limit exceeded", false},
      {{"-X", "POST", "--data-binary", "@" + exact}, "/site/vek/v1/negotiate", 400, "negotiate of site: cbor:*", true},
      {{}, "/broken/vek/v1/capabilities", 500, "capabilities of broken: internal server error", true},
      {{}, "/a%0avek-server:%20forged/vek/v1/capabilities", 404, "*", true},
  };
  for (const auto& c : cases) {
    std::string before = server->err();
    auto r = curl(c.args, b + c.path, scratch);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.body.ends_with("*") && c.body.size() > 1) {
      EXPECT_TRUE(r.body.starts_with(c.body.substr(0, c.body.size() - 1))) << c.path << ": " << r.body;
    } else if (c.body != "*") {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    if (c.status != 200 && !c.body.empty() && c.args != std::vector<std::string>{"-I"}) {
      EXPECT_NE(r.headers.find("text/plain; charset=utf-8"), std::string::npos) << c.path;
    }
    std::string logged = server->err().substr(before.size());
    EXPECT_EQ(!logged.empty(), c.logged) << c.path << ": " << logged;
    if (c.logged && c.status != 500 && r.body.find('\n') == std::string::npos) {
      EXPECT_EQ(logged, "vek-server: " + std::to_string(c.status) + ": " + r.body + "\n") << c.path;
    }
  }
  std::string log = server->err();
  // The 500's details stay in the log; a client's newline cannot start a line of its own.
  EXPECT_NE(log.find("vek-server: 500: capabilities of broken: "), std::string::npos) << log;
  EXPECT_EQ(log.find("\nvek-server: forged"), std::string::npos) << log;
  EXPECT_NE(log.find("a\\x0avek-server: forged"), std::string::npos) << log;
}

TEST_F(ServeTest, CapabilitiesAndNegotiateThroughTheClient) {
  auto server = serve();
  ASSERT_TRUE(server && server->running());
  auto repo = Repo::open(root + "/site", fs::posix());
  ASSERT_TRUE(repo.has_value());
  auto id = repo->id();
  auto heads = repo->current_bookmark_state();
  ASSERT_TRUE(id && heads && !heads->empty());
  auto expected = repo->missing_changes(*heads, {});
  ASSERT_TRUE(expected.has_value());

  auto transport = sync::HttpTransport::open(base() + "/site", sync::ConnectionSettings{});
  ASSERT_TRUE(transport.has_value());
  auto caps = (*transport)->capabilities();
  ASSERT_TRUE(caps.has_value()) << caps.error().to_string();
  EXPECT_EQ(*caps, *id);
  auto missing = (*transport)->negotiate({}, *heads);
  ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
  EXPECT_EQ(*missing, *expected);
  auto none = (*transport)->negotiate(*heads, *heads);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto gone = sync::HttpTransport::open(base() + "/nowhere", sync::ConnectionSettings{});
  auto refused = (*gone)->capabilities();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("capabilities of nowhere: no such repository"), std::string::npos);
}

TEST_F(ServeTest, CloneFetchPullAndLazyReadsOverHttp) {
  // A binary file over the clone's blob limit: the clone leaves it out, and checking it out reads
  // it through the objects endpoint.
  const std::string big = std::string("\0bin", 4) + std::string(5000, 'z');
  std::ofstream(root + "/site/big.dat", std::ios::binary) << big;
  ASSERT_EQ(vek_in(root + "/site", {"commit", "-m", "binary"}).code, 0);
  auto server = serve();
  ASSERT_TRUE(server && server->running());
  sync::install_sync_services();

  auto copy = sync::clone(base() + "/site", scratch + "/copy", 100, {});
  ASSERT_TRUE(copy.has_value()) << copy.error().to_string();
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(slurp(scratch + "/copy/hello.txt"), "hello\n");
  EXPECT_EQ(slurp(scratch + "/copy/big.dat"), big);
  EXPECT_EQ(copy->id().value(), Repo::open(root + "/site", fs::posix()).value().id().value());

  std::ofstream(root + "/site/second.txt") << "two\n";
  ASSERT_EQ(vek_in(root + "/site", {"commit", "-m", "second"}).code, 0);
  auto fetched = sync::fetch(*copy, "origin");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().to_string();
  ASSERT_FALSE(fetched->refs.empty());
  EXPECT_EQ(fetched->refs[0].received, 1u);
  auto pulled = sync::pull(*copy, "origin");
  ASSERT_TRUE(pulled.has_value()) << pulled.error().to_string();
  EXPECT_TRUE(pulled->checked_out);
  EXPECT_EQ(slurp(scratch + "/copy/second.txt"), "two\n");
  auto again = sync::fetch(*copy, "origin");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  for (const auto& r : again->refs) EXPECT_EQ(r.received, 0u);
}

TEST_F(ServeTest, PushTokensFromEveryPlaceAndBindingOnFirstPush) {
  std::ofstream(scratch + "/tokens") << "from-file\n\nsecond-in-file\r\n";
  auto server = serve({"--token", "from-arg", "--token-file", scratch + "/tokens"}, {{"VEK_SERVE_TOKEN", "from-env"}});
  ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  make_repo("fresh");
  std::filesystem::path unbound = root + "/fresh/.vek/unbound";
  std::ofstream(unbound) << "";
  Bytes body = protocol::encode_push_request(Bundle{}, {}, std::nullopt, {});
  std::string body_path = scratch + "/push";
  std::ofstream(body_path, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), long(body.size()));
  const std::string id_hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string token;
    bool accepted;
  } cases[] = {{"from-arg", true}, {"from-file", true},  {"second-in-file", true}, {"from-env", true},
               {"from-ar", false}, {"from-argx", false}, {"", false}};
  for (const auto& c : cases) {
    auto r = curl({"-X", "POST", "--data-binary", "@" + body_path, "-H", "Authorization: Bearer " + c.token}, base() + "/fresh/vek/v1/push", scratch);
    if (c.accepted) {
      // Past the token: an unbound repository wants the client's id.
      EXPECT_EQ(r.status, 400) << c.token;
      EXPECT_EQ(r.body, "push of fresh: this repository is unbound; push with a client that sends Vek-Repo-Id");
    } else {
      EXPECT_EQ(r.status, 401) << c.token;
    }
  }
  auto bad_id = curl({"-X", "POST", "--data-binary", "@" + body_path, "-H", "Authorization: Bearer from-env", "-H",
                      "Vek-Repo-Id: " + id_hex.substr(1)},
                     base() + "/fresh/vek/v1/push", scratch);
  EXPECT_EQ(bad_id.status, 400);
  curl({"-X", "POST", "--data-binary", "@" + body_path, "-H", "Authorization: Bearer from-env", "-H",
        "Vek-Repo-Id:  " + id_hex + " "},
       base() + "/fresh/vek/v1/push", scratch);
  EXPECT_FALSE(stdfs::exists(unbound));
  auto transport = sync::HttpTransport::open(base() + "/fresh", sync::ConnectionSettings{});
  auto caps = (*transport)->capabilities();
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->to_hex(), id_hex);
  EXPECT_EQ(server->err().find("from-"), std::string::npos);
}

TEST_F(ServeTest, Http2AndKeepAlive) {
  auto server = serve();
  ASSERT_TRUE(server && server->running());
  std::string caps = base() + "/site/vek/v1/capabilities";
  auto h1 = curl({}, caps, scratch);
  auto h2 = curl({"--http2-prior-knowledge"}, caps, scratch);
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.version, "1.1");
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.version, "2");
  EXPECT_EQ(h1.body, h2.body);
  EXPECT_NE(h2.headers.find("application/vek-cbor"), std::string::npos);
  auto h2_refused = curl({"--http2-prior-knowledge", "-X", "POST"}, base() + "/site/vek/v1/refs", scratch);
  EXPECT_EQ(h2_refused.status, 405);
  EXPECT_EQ(h2_refused.body, "refs is GET");

  // Three requests in one curl run share one connection.
  std::string cmd = "curl -s -o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' '" + caps + "' '" + base() +
                    "/site/vek/v1/nothing' '" + caps + "' > " + scratch + "/connects";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(scratch + "/connects"), "1 0 0 ");
}

TEST_F(ServeTest, TlsWithAlpnAndThePrivateCa) {
  auto certs = make_test_certs(scratch);
  auto server = serve({"--tls-cert", certs.cert, "--tls-key", certs.key});
  ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  std::string caps = base("https") + "/site/vek/v1/capabilities";
  auto alpn_h2 = curl({"--cacert", certs.ca}, caps, scratch);
  auto alpn_h1 = curl({"--cacert", certs.ca, "--http1.1"}, caps, scratch);
  auto untrusted = curl({}, caps, scratch);
  EXPECT_EQ(alpn_h2.status, 200);
  EXPECT_EQ(alpn_h2.version, "2");
  EXPECT_EQ(alpn_h1.status, 200);
  EXPECT_EQ(alpn_h1.version, "1.1");
  EXPECT_EQ(untrusted.status, 0);
  // HTTP/2 chosen by ALPN keeps its connection for the next requests too.
  std::string cmd = "curl -s --cacert " + certs.ca + " -o /dev/null -o /dev/null -w '%{num_connects}%{http_version} ' '" +
                    caps + "' '" + caps + "' > " + scratch + "/connects";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(scratch + "/connects"), "12 02 ");

  // The client trusts the private CA through VEK_CA, as a user would point it there.
  ::setenv("VEK_CA", certs.ca.c_str(), 1);
  auto settings = sync::ConnectionSettings::from_environment(sync::UrlOrigin::User);
  ::unsetenv("VEK_CA");
  auto transport = sync::HttpTransport::open(base("https") + "/site", settings);
  ASSERT_TRUE(transport.has_value());
  auto id = (*transport)->capabilities();
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  auto repo = Repo::open(root + "/site", fs::posix());
  EXPECT_EQ(*id, *repo->id());
}

}  // namespace
}  // namespace vek::e2e

namespace vek::e2e {
namespace {

// Requests racing on a repository that has no id yet agree on one; a checkpoint request for the
// bookmark's heads is answered and stored under the per-repository lock.
TEST_F(ServeTest, RacingRequestsShareOneIdAndCheckpointsAreServed) {
  make_repo("noid");
  stdfs::remove(root + "/noid/.vek/id");
  auto server = serve();
  ASSERT_TRUE(server && server->running());
  constexpr int kClients = 16;
  std::vector<std::optional<RepoId>> seen(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto t = sync::HttpTransport::open(base() + "/noid", sync::ConnectionSettings{});
      if (!t) return;
      if (auto id = (*t)->capabilities()) seen[i] = *id;
    });
  }
  for (auto& t : clients) t.join();
  std::string stored = read_file(root + "/noid/.vek/id");
  for (const auto& id : seen) {
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_hex(), stored.substr(0, 32));
  }

  auto repo = Repo::open(root + "/site", fs::posix());
  auto heads = repo->current_bookmark_state();
  ASSERT_TRUE(heads.has_value());
  auto transport = sync::HttpTransport::open(base() + "/site", sync::ConnectionSettings{});
  auto bundle = (*transport)->checkpoint(*heads);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().to_string();
  ASSERT_FALSE(bundle->objects.empty());
  EXPECT_EQ(bundle->objects.back().kind, ObjectKind::Checkpoint);
  auto again = Repo::open(root + "/site", fs::posix());
  auto cp = again->read_checkpoint(again->config.bookmark);
  ASSERT_TRUE(cp && cp->has_value());
  EXPECT_EQ((*cp)->second.heads, *heads);
}

}  // namespace
}  // namespace vek::e2e

namespace vek::e2e {
namespace {

// Push carries whole histories: its bodies may pass the 2 MiB of the other endpoints, up to
// `--max-push-bytes`, over both protocols.
TEST_F(ServeTest, PushBodiesHaveTheirOwnLimit) {
  auto server = serve({"--max-push-bytes", "3000000"});
  ASSERT_TRUE(server && server->running());
  std::string mid = scratch + "/mid", over = scratch + "/over";
  std::ofstream(mid, std::ios::binary) << std::string(2'500'000, 'x');
  std::ofstream(over, std::ios::binary) << std::string(3'000'001, 'x');
  struct Case {
    std::string file, endpoint;
    int status;
  } cases[] = {
      {mid, "push", 400},  // read whole, then refused as a request that does not decode
      {over, "push", 413},
      {mid, "negotiate", 413},
  };
  for (std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const auto& c : cases) {
      auto r = curl({proto, "-X", "POST", "--data-binary", "@" + c.file}, base() + "/site/vek/v1/" + c.endpoint, scratch);
      EXPECT_EQ(r.status, c.status) << proto << " " << c.endpoint << " " << c.file;
      if (c.status == 400) {
        EXPECT_TRUE(r.body.starts_with("push of site: cbor:")) << r.body;
      }
    }
  }
}

}  // namespace
}  // namespace vek::e2e
