// `vek serve` against clients that hold connections without finishing requests, and a bounded
// load of concurrent clients: the slow ones are dropped, the others are served throughout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/fs/fs.hpp"
#include "core/ops/sync/http_transport.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"
#include "core/repo/repo.hpp"
#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

int connect_to(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Whether the server has closed the connection, reading past whatever it sent before: waits up
// to `wait_ms` for it.
bool closed_by_server(int s, int wait_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, int(std::max<long>(0, left))) <= 0) return false;
    char buf[256];
    ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EAGAIN) return false;
  }
}


// One request on a connection of its own ("Connection: close"): the reply's status and body as
// received (a chunked body with its framing).
struct RawReply {
  int status = 0;
  std::string body;
};
RawReply raw_exchange(int port, const std::string& method, const std::string& path, const std::string& body) {
  RawReply out;
  int s = connect_to(port);
  if (s < 0) return out;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!body.empty())
    req += "Content-Type: application/vek-cbor\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    ::close(s);
    return out;
  }
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) in.append(buf, std::size_t(n));
  ::close(s);
  auto end = in.find("\r\n\r\n");
  if (in.size() < 12 || end == std::string::npos) return out;
  out.status = std::stoi(in.substr(9, 3));
  out.body = in.substr(end + 4);
  return out;
}

// An HTTP/2 frame: length, type, flags, stream and payload.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  f += char(payload.size() >> 16);
  f += char(payload.size() >> 8);
  f += char(payload.size());
  f += char(type);
  f += char(flags);
  f += char(stream >> 24);
  f += char(stream >> 16);
  f += char(stream >> 8);
  f += char(stream);
  return f + payload;
}

// HTTP/2 frames read from `s` until `until` holds or the time is up; false when the server
// closed the connection first.
struct H2Seen {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> frames;  // type, stream
  bool closed = false;
};

class ServeLimitsTest : public ServeTest {
 protected:
  bool served(const std::string& url, const std::vector<std::string>& extra = {}) {
    return curl(extra, url, scratch).status == 200;
  }
};

TEST_F(ServeLimitsTest, SilentTlsConnectionDroppedAfterTheHandshakeDeadline) {
  auto certs = make_test_certs(scratch);
  auto server = serve({"--tls-cert", certs.cert, "--tls-key", certs.key});
  ASSERT_TRUE(server && server->running());
  int silent = connect_to(port);
  ASSERT_GE(silent, 0);
  // Another client is served while the silent one waits in its handshake.
  EXPECT_TRUE(served(base("https") + "/site/vek/v1/capabilities", {"--cacert", certs.ca}));
  EXPECT_FALSE(closed_by_server(silent, 0));
  EXPECT_TRUE(closed_by_server(silent, 30'000));
  ::close(silent);
  EXPECT_TRUE(served(base("https") + "/site/vek/v1/capabilities", {"--cacert", certs.ca}));
}

TEST_F(ServeLimitsTest, SilentAndTricklingClientsAreDroppedWhileOthersAreServed) {
  auto server = serve({"--read-timeout", "2", "--idle-timeout", "2"});
  ASSERT_TRUE(server && server->running());
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(connect_to(port));
  // One byte a second: the head of a request that would be valid, never finished in time.
  std::atomic<bool> trickler_dropped{false}, trickler_answered{false};
  std::thread trickler([&] {
    int s = connect_to(port);
    std::string request = "GET /site/vek/v1/capabilities HTTP/1.1\r\nHost: x\r\nUser-Agent: slow-slow-slow\r\n\r\n";
    for (char c : request) {
      if (::send(s, &c, 1, MSG_NOSIGNAL) != 1 || closed_by_server(s, 1000)) {
        trickler_dropped = true;
        break;
      }
    }
    if (!trickler_dropped) {
      char buf[64];
      trickler_answered = ::recv(s, buf, sizeof buf, 0) > 0;
    }
    ::close(s);
  });
  // A kept-alive HTTP/2 connection that goes quiet after its first request is dropped as well.
  int quiet_h2 = connect_to(port);
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  preface += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // an empty SETTINGS frame
  ASSERT_EQ(::send(quiet_h2, preface.data(), preface.size(), MSG_NOSIGNAL), ssize_t(preface.size()));

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(served(base() + "/site/vek/v1/capabilities"));
  for (int s : silent) {
    EXPECT_TRUE(closed_by_server(s, 30'000));
    ::close(s);
  }
  EXPECT_TRUE(closed_by_server(quiet_h2, 30'000));
  ::close(quiet_h2);
  trickler.join();
  EXPECT_TRUE(trickler_dropped);
  EXPECT_FALSE(trickler_answered);
  EXPECT_TRUE(served(base() + "/site/vek/v1/capabilities", {"--http2-prior-knowledge"}));
}

TEST_F(ServeLimitsTest, ConnectionsOverTheCapAreRefusedUntilOthersEnd) {
  auto server = serve({"--max-connections", "3", "--read-timeout", "60"});
  ASSERT_TRUE(server && server->running());
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_to(port));
  // Each held connection waits in the server for its first bytes; the fourth is closed at once.
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) refused = !served(base() + "/site/vek/v1/capabilities");
  EXPECT_TRUE(refused);
  for (int s : held) ::close(s);
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    back = served(base() + "/site/vek/v1/capabilities");
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(back);
}

// An HTTP/2 client that opens more streams at once than the server allows gets the extra ones
// refused (RST_STREAM REFUSED_STREAM) while the allowed ones stay open.
TEST_F(ServeLimitsTest, Http2StreamsOverTheCapAreRefused) {
  auto server = serve();
  ASSERT_TRUE(server && server->running());
  int s = connect_to(port);
  ASSERT_GE(s, 0);
  auto literal = [](std::string& out, const std::string& name, const std::string& value) {
    out += '\0';  // literal header field without indexing, new name, no Huffman coding
    out += char(name.size());
    out += name;
    out += char(value.size());
    out += value;
  };
  std::string block;
  literal(block, ":method", "POST");
  literal(block, ":scheme", "http");
  literal(block, ":path", "/site/vek/v1/negotiate");
  literal(block, ":authority", "x");
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, "");
  constexpr std::uint32_t kOpened = 101;  // one more than the server's default cap
  for (std::uint32_t i = 0; i < kOpened; ++i) out += h2_frame(1, 0x4, 2 * i + 1, block);  // HEADERS, END_HEADERS
  ASSERT_EQ(::send(s, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));

  std::string in;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> resets;  // stream, error code
  bool goaway = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (resets.empty() && !goaway && std::chrono::steady_clock::now() < until) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, std::size_t(n));
    while (in.size() >= 9) {
      auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(in[i])); };
      std::uint32_t len = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (in.size() < 9 + len) break;
      std::uint32_t type = byte(3), stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
      if (type == 3 && len == 4) resets.emplace_back(stream, (byte(9) << 24) | (byte(10) << 16) | (byte(11) << 8) | byte(12));
      if (type == 7) goaway = true;
      in.erase(0, 9 + len);
    }
  }
  ::close(s);
  EXPECT_FALSE(goaway);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].first, 2 * (kOpened - 1) + 1);
  EXPECT_EQ(resets[0].second, 7u);  // REFUSED_STREAM
  EXPECT_TRUE(served(base() + "/site/vek/v1/capabilities", {"--http2-prior-knowledge"}));
}

// A hash named over and over is answered once: the reply stays the size of the object, and the
// server's memory with it. A list longer than any client sends is refused with the reason.
TEST_F(ServeLimitsTest, RepeatedHashesAreAnsweredOnceAndLongListsRefused) {
  std::string content(100'000, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : content) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = char(x);
  }
  std::ofstream(root + "/site/noise.bin", std::ios::binary) << content;
  ASSERT_EQ(vek_in(root + "/site", {"commit", "-m", "noise"}).code, 0);
  auto repo = Repo::open(root + "/site", fs::posix());
  ASSERT_TRUE(repo.has_value());
  auto heads = repo->current_bookmark_state();
  ASSERT_TRUE(heads.has_value());
  std::optional<Hash> blob, noise;
  for (const Hash& h : *heads) {
    auto change = repo->store.get_change(h);
    ASSERT_TRUE(change.has_value());
    for (const Edit& e : change->first.edits)
      if (e.tag == Edit::Tag::Replace && e.new_content) blob = *e.new_content, noise = h;
  }
  ASSERT_TRUE(blob.has_value());

  auto server = serve();
  ASSERT_TRUE(server && server->running());
  long peak_before = server->peak_rss_kb();
  auto once = raw_exchange(port, "POST", "/site/vek/v1/objects", std::string(as_text(protocol::encode_hashes({*blob}))));
  std::vector<Hash> repeated(5000, *blob);
  auto many = raw_exchange(port, "POST", "/site/vek/v1/objects",
                           std::string(as_text(protocol::encode_hashes(repeated))));
  EXPECT_EQ(once.status, 200);
  EXPECT_EQ(many.status, 200);
  EXPECT_GT(many.body.size(), content.size());
  EXPECT_LT(many.body.size(), once.body.size() + 4096);
  EXPECT_LT(server->peak_rss_kb() - peak_before, 64 * 1024);

  // A fetch naming one change three times carries it once.
  auto t = sync::HttpTransport::open(base() + "/site", sync::ConnectionSettings{});
  ASSERT_TRUE(t.has_value());
  auto bundle = (*t)->fetch({*noise, *noise, *noise}, std::nullopt);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().to_string();
  EXPECT_EQ(bundle->changes.size() + bundle->stored_changes.size(), 1u);

  std::vector<Hash> distinct(20'001);
  for (std::size_t i = 0; i < distinct.size(); ++i) distinct[i] = hash::blake3(as_bytes(std::to_string(i)));
  for (const char* endpoint : {"objects", "checkpoint"}) {
    auto refused = raw_exchange(port, "POST", std::string("/site/vek/v1/") + endpoint,
                                std::string(as_text(protocol::encode_hashes(distinct))));
    EXPECT_EQ(refused.status, 400) << endpoint;
    EXPECT_NE(refused.body.find("names 20001 "), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("at most 20000"), std::string::npos) << refused.body;
  }
}

// Two pushes that announce a gigabyte and a half between them and then send nothing take no
// budget from anybody: a clone beside them is served, and both are dropped after the read time.
TEST_F(ServeLimitsTest, SilentHugePushesHoldNoBudgetAndAreDropped) {
  auto server = serve({"--read-timeout", "2"});
  ASSERT_TRUE(server && server->running());
  std::vector<int> silent;
  for (const char* length : {"1073741824", "536870912"}) {
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    std::string head = std::string("POST /site/vek/v1/push HTTP/1.1\r\nHost: x\r\nContent-Type: application/vek-cbor\r\n") +
                       "Content-Length: " + length + "\r\n\r\n";
    ASSERT_EQ(::send(s, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    silent.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both heads taken in
  auto cloned = vek_in(scratch, {"clone", base() + "/site", "copy"});
  EXPECT_EQ(cloned.code, 0) << cloned.err;
  for (int s : silent) {
    EXPECT_TRUE(closed_by_server(s, 30'000));
    ::close(s);
  }
  auto again = vek_in(scratch, {"clone", base() + "/site", "again"});
  EXPECT_EQ(again.code, 0) << again.err;
}

// HTTP/2 frames that are not requests do not keep a connection: a client that only PINGs is
// dropped after the idle time, and a request whose body stops coming is reset after the read time
// while PINGs go on.
TEST_F(ServeLimitsTest, Http2PingsAreNoProgress) {
  auto server = serve({"--read-timeout", "2", "--idle-timeout", "2"});
  ASSERT_TRUE(server && server->running());
  auto literal = [](std::string& out, const std::string& name, const std::string& value) {
    out += '\0';
    out += char(name.size());
    out += name;
    out += char(value.size());
    out += value;
  };
  // Pings every 300 ms until the server closes or 20 s pass; the frames it sent meanwhile.
  auto ping_until_closed = [&](int s) {
    H2Seen seen;
    std::string in;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto next_ping = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      if (std::chrono::steady_clock::now() >= next_ping) {
        std::string ping = h2_frame(6, 0, 0, std::string(8, 'p'));
        ::send(s, ping.data(), ping.size(), MSG_NOSIGNAL);
        next_ping += std::chrono::milliseconds(300);
      }
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) {
        seen.closed = true;
        break;
      }
      in.append(buf, std::size_t(n));
      while (in.size() >= 9) {
        auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(in[i])); };
        std::uint32_t len = (byte(0) << 16) | (byte(1) << 8) | byte(2);
        if (in.size() < 9 + len) break;
        seen.frames.emplace_back(byte(3), ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8));
        in.erase(0, 9 + len);
      }
    }
    return seen;
  };
  const std::string start = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, "");

  int pinger = connect_to(port);
  ASSERT_EQ(::send(pinger, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
  auto idle = ping_until_closed(pinger);
  ::close(pinger);
  EXPECT_TRUE(idle.closed);
  EXPECT_TRUE(std::any_of(idle.frames.begin(), idle.frames.end(), [](auto f) { return f.first == 6; }))
      << "the pings were answered";

  int unfinished = connect_to(port);
  std::string block;
  literal(block, ":method", "POST");
  literal(block, ":scheme", "http");
  literal(block, ":path", "/site/vek/v1/push");
  literal(block, ":authority", "x");
  std::string out = start + h2_frame(1, 0x4, 1, block) + h2_frame(0, 0, 1, std::string(1000, 'b'));
  ASSERT_EQ(::send(unfinished, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
  auto stalled = ping_until_closed(unfinished);
  ::close(unfinished);
  EXPECT_TRUE(stalled.closed);
  EXPECT_TRUE(std::any_of(stalled.frames.begin(), stalled.frames.end(),
                          [](auto f) { return f.first == 3 && f.second == 1; }))
      << "stream 1 was reset";
  EXPECT_TRUE(served(base() + "/site/vek/v1/capabilities", {"--http2-prior-knowledge"}));
}

// A few hundred clients at once, each on its own kept-alive connection, a fixed number of requests
// each: every request answered correctly, the server's memory bounded. Prints requests per second
// and the 99th percentile of the latency for the record; asserts neither.
TEST_F(ServeLimitsTest, BoundedLoadOfConcurrentClients) {
  auto server = serve();
  ASSERT_TRUE(server && server->running());
  auto repo = Repo::open(root + "/site", fs::posix());
  ASSERT_TRUE(repo.has_value());
  auto heads = repo->current_bookmark_state();
  auto id = repo->id();
  ASSERT_TRUE(heads && id);
  auto expected = repo->missing_changes(*heads, {});
  ASSERT_TRUE(expected.has_value());
  // Every tenth client also pushes once: a bookmark of its own at the current state, created
  // from the empty state. The server takes pushes one at a time; none may be lost.
  auto empty = repo->store.put_state({});
  auto state = repo->store.put_state(*heads);
  ASSERT_TRUE(empty && state);
  auto pusher = [](int c) { return c % 10 == 0; };
  auto pushed_name = [](int c) { return "load-" + std::to_string(c); };

  constexpr int kClients = 300, kEach = 20;
  long rss_before = server->rss_kb();
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(kClients);
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto t = sync::HttpTransport::open(base() + "/site", sync::ConnectionSettings{});
      if (!t) {
        failures += kEach;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok;
        if (i == 1 && pusher(c)) {
          auto r = (*t)->push(Bundle{}, {RefUpdate{pushed_name(c), *empty, *state, false, std::nullopt}}, std::nullopt, {});
          ok = r && *r == std::vector<PushResult>{{pushed_name(c), true, ""}};
        } else if (i % 2 == 0) {
          auto r = (*t)->capabilities();
          ok = r && *r == *id;
        } else {
          auto r = (*t)->negotiate({}, *heads);
          ok = r && *r == *expected;
        }
        latencies[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!ok) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long rss_after = server->rss_kb();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(all.size(), std::size_t(kClients * kEach));
  auto after = Repo::open(root + "/site", fs::posix());
  ASSERT_TRUE(after.has_value());
  auto view = after->current_view();
  ASSERT_TRUE(view.has_value());
  for (int c = 0; c < kClients; ++c)
    if (pusher(c)) {
      EXPECT_EQ(view->bookmarks.count(pushed_name(c)), 1u) << pushed_name(c);
    }
  // Bounded memory: the server's growth over the whole run stays far below one copy per request.
  EXPECT_LT(rss_after - rss_before, 256 * 1024) << rss_before << " KiB before, " << rss_after << " KiB after";
  std::cout << "load: " << all.size() << " requests from " << kClients << " clients in " << seconds << " s, "
            << (double(all.size()) / seconds) << " requests/s, p99 " << all[all.size() * 99 / 100] << " ms, p50 "
            << all[all.size() / 2] << " ms, server memory " << rss_before << " -> " << rss_after << " KiB\n";
  EXPECT_EQ(server->err(), "");
}

}  // namespace
}  // namespace vek::e2e
