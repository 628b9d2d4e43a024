// Push over http:// to `vek serve` through the library: the push token, binding an unbound
// repository on its first push, a first push of a large history, a new bookmark that carries
// only what the remote lacks, the request written as it goes against one built whole, and a
// request cut off midway.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/fs/fs.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/push.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/protocol/messages.hpp"
#include "core/repo/repo.hpp"
#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class ServePushTest : public ServeTest {
 protected:
  std::string copy = scratch + "/copy";

  Repo open(const std::string& where) {
    auto r = Repo::open(where, fs::posix());
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r).with_user_dir(home);
  }
  std::vector<Hash> heads(const std::string& where) {
    Repo r = open(where);
    auto view = r.current_view().value();
    auto it = view.bookmarks.find("main");
    return it == view.bookmarks.end() ? std::vector<Hash>{} : r.store.get_state(it->second).value();
  }
  void clone_site() {
    auto cloned = sync::clone(base() + "/site", copy, std::nullopt, {});
    ASSERT_TRUE(cloned) << cloned.error().to_string();
  }
  void commit(const std::string& file, const std::string& text) {
    std::ofstream(copy + "/" + file, std::ios::binary) << text;
    auto r = vek_in(copy, {"commit", "-m", "add " + file});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void configure(const std::string& key, const std::string& value) {
    Repo r = open(copy);
    ASSERT_TRUE(r.set_config(key, value));
    ASSERT_TRUE(r.save_config());
  }
  Result<std::vector<PushResult>> push(const std::string& remote, const std::string& bookmark = "main") {
    Repo r = open(copy);
    return sync::push(r, remote, bookmark, {});
  }
  // The objects a push may bring (the operations and receipts each repository writes of its own
  // are left out), with their kinds.
  std::map<Hash, ObjectKind> stored(const std::string& where) {
    Repo r = open(where);
    auto ids = r.store.all_ids();
    EXPECT_TRUE(ids);
    std::map<Hash, ObjectKind> out;
    for (const Hash& id : ids ? *ids : std::vector<Hash>{}) {
      auto obj = r.store.read_object(id);
      EXPECT_TRUE(obj) << id.to_hex();
      if (obj && obj->kind != ObjectKind::Op && obj->kind != ObjectKind::Receipt) out.emplace(id, obj->kind);
    }
    return out;
  }
  // `size` bytes that do not compress.
  static std::string noise(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t x = seed | 1;
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(out.data() + i, &x, 8);
    }
    return out;
  }
};

// Sends `bytes` on a connection of its own to 127.0.0.1:port and closes it without reading.
void send_and_hang_up(int port, const std::string& bytes) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  ::close(s);
}

TEST_F(ServePushTest, PushNeedsTheServersToken) {
  auto server = serve({"--token", "s3cret"});
  ASSERT_TRUE(server && server->running());
  clone_site();
  commit("b.txt", "pushed over http\n");
  const auto before = heads(root + "/site");

  struct Case {
    std::string token;  // empty: none configured
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "HTTP 401: a valid bearer token is required to push"},
      {"wrong", "HTTP 401: a valid bearer token is required to push"},
      {"s3cret", ""},
  };
  for (const auto& c : cases) {
    configure("remote.origin.token", c.token);
    auto pushed = push("origin");
    if (!c.error.empty()) {
      ASSERT_FALSE(pushed) << c.token;
      EXPECT_NE(pushed.error().to_string().find(c.error), std::string::npos) << pushed.error().to_string();
      EXPECT_EQ(heads(root + "/site"), before);
    } else {
      ASSERT_TRUE(pushed) << pushed.error().to_string();
      EXPECT_EQ(*pushed, (std::vector<PushResult>{{"main", true, ""}}));
      EXPECT_EQ(heads(root + "/site"), heads(copy));
      EXPECT_EQ(open(root + "/site").current_op().value().second.command, "push received: main");
    }
  }
  EXPECT_EQ(server->err().find("s3cret"), std::string::npos);
}

// About 100 MB of content that does not compress, pushed whole to a repository that has never
// had an id: the first push binds it to the pusher's.
TEST_F(ServePushTest, FirstPushBindsAnUnboundRepositoryAndCarriesALargeHistory) {
  make_repo("fresh");
  std::ofstream(root + "/fresh/.vek/unbound") << "";
  auto server = serve();
  ASSERT_TRUE(server && server->running());
  clone_site();
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int f = 0; f < 10; ++f) {
    std::string content(10 << 20, '\0');
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(content.data() + i, &x, 8);
    }
    std::ofstream(copy + "/big" + std::to_string(f) + ".bin", std::ios::binary) << content;
  }
  auto committed = vek_in(copy, {"commit", "-m", "a hundred megabytes"});
  ASSERT_EQ(committed.code, 0) << committed.err;
  configure("remote.fresh.url", base() + "/fresh");

  auto pushed = push("fresh");
  ASSERT_TRUE(pushed) << pushed.error().to_string();
  EXPECT_EQ(*pushed, (std::vector<PushResult>{{"main", true, ""}}));
  EXPECT_FALSE(stdfs::exists(root + "/fresh/.vek/unbound"));
  EXPECT_EQ(open(root + "/fresh").id().value(), open(copy).id().value());
  EXPECT_EQ(heads(root + "/fresh"), heads(copy));
  // Everything arrived: the pushed state checks out whole on the other side.
  auto checked_out = vek_in(root + "/fresh", {"checkout"});
  ASSERT_EQ(checked_out.code, 0) << checked_out.err;
  for (const std::string name : {"big0.bin", "big9.bin", "hello.txt"})
    EXPECT_TRUE(read_file(root + "/fresh/" + name) == read_file(copy + "/" + name)) << name;
  auto again = push("fresh");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, (std::vector<PushResult>{{"main", true, "already up to date"}}));
}

// A bookmark the remote lacks carries only the changes the remote lacks: with the history
// already there (a few MiB), a new bookmark of one small change passes a 1 MiB push limit.
TEST_F(ServePushTest, ANewBookmarkCarriesOnlyWhatTheRemoteLacks) {
  {
    auto server = serve();
    ASSERT_TRUE(server && server->running());
    clone_site();
    std::ofstream(copy + "/big.bin", std::ios::binary) << noise(3 << 20, 7);
    ASSERT_EQ(vek_in(copy, {"commit", "-m", "three megabytes"}).code, 0);
    auto pushed = push("origin");
    ASSERT_TRUE(pushed) << pushed.error().to_string();
  }
  auto server = serve({"--max-push-bytes", "1048576"});
  ASSERT_TRUE(server && server->running());
  configure("remote.origin.url", base() + "/site");
  ASSERT_EQ(vek_in(copy, {"bookmark", "create", "dev"}).code, 0);
  commit("small.txt", "a small change\n");
  auto pushed = push("origin", "dev");
  ASSERT_TRUE(pushed) << pushed.error().to_string();
  EXPECT_EQ(*pushed, (std::vector<PushResult>{{"dev", true, ""}}));
  Repo site = open(root + "/site");
  auto view = site.current_view().value();
  ASSERT_TRUE(view.bookmarks.contains("dev"));
  Repo mine = open(copy);
  EXPECT_EQ(view.bookmarks.at("dev"), mine.current_view().value().bookmarks.at("dev"));
}

// Over HTTP the push request is written as it goes, read from the store; over a path it is
// built whole. Both leave the receiving repository with the same objects, bookmarks and tags.
TEST_F(ServePushTest, AStreamedPushStoresWhatAWholeOneDoes) {
  auto server = serve();
  ASSERT_TRUE(server && server->running());
  clone_site();
  const std::string twin = scratch + "/twin";
  stdfs::copy(root + "/site", twin, stdfs::copy_options::recursive);
  configure("remote.twin.url", twin);
  commit("a.txt", "one\ntwo\n");
  std::ofstream(copy + "/b.bin", std::ios::binary) << noise(2 << 20, 11);
  commit("c.txt", std::string(300000, 'x') + "\n");
  ASSERT_EQ(vek_in(copy, {"tag", "create", "v1"}).code, 0);
  ASSERT_EQ(vek_in(copy, {"bookmark", "create", "side"}).code, 0);
  commit("d.txt", "on the side\n");

  for (const char* bookmark : {"main", "side"}) {
    auto streamed = push("origin", bookmark);
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    auto whole = push("twin", bookmark);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(*streamed, *whole) << bookmark;
    EXPECT_TRUE((*streamed)[0].ok) << (*streamed)[0].reason;
  }
  EXPECT_EQ(stored(root + "/site"), stored(twin));
  Repo a = open(root + "/site"), b = open(twin);
  EXPECT_EQ(a.current_view().value().bookmarks, b.current_view().value().bookmarks);
  EXPECT_EQ(a.current_view().value().tags, b.current_view().value().tags);
  auto fsck = vek_in(root + "/site", {"fsck"});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
}

// A push whose body stops midway (chunked or with a length) is never applied: the repository
// keeps its objects and operations, and the next push goes through.
TEST_F(ServePushTest, APushCutOffMidBodyLeavesTheRepositoryAsItWas) {
  auto server = serve();
  ASSERT_TRUE(server && server->running());
  clone_site();
  std::ofstream(copy + "/big.bin", std::ios::binary) << noise(1 << 20, 5);
  commit("a.txt", "pushed\n");
  Bytes request;
  {
    Repo r = open(copy);
    const std::vector<Hash> mine = heads(copy), theirs = heads(root + "/site");
    auto changes = r.missing_changes(mine, theirs).value();
    Bundle bundle = r.build_bundle(changes, std::nullopt, false).value();
    const Hash state = r.store.put_state(mine).value();
    bundle.objects.push_back(BundleObject{ObjectKind::State, r.store.read_object(state).value().body});
    const Hash old_state = r.store.put_state(theirs).value();
    request = protocol::encode_push_request(bundle, {RefUpdate{"main", old_state, state, false, std::nullopt}},
                                            std::nullopt, {});
  }
  const std::string body(request.begin(), request.end());
  const std::string half = body.substr(0, body.size() / 2);
  const std::string head = "POST /site/vek/v1/push HTTP/1.1\r\nHost: x\r\nContent-Type: application/vek-cbor\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  const std::string cuts[] = {
      head + "Transfer-Encoding: chunked\r\n\r\n" + size_line + half,
      head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + half,
  };
  const auto before = stored(root + "/site");
  const Hash op_before = open(root + "/site").current_op().value().first;
  for (const std::string& cut : cuts) send_and_hang_up(port, cut);
  // The next push waits for nothing the cut ones left behind, and is applied whole.
  EXPECT_EQ(stored(root + "/site"), before);
  EXPECT_EQ(open(root + "/site").current_op().value().first, op_before);
  auto pushed = push("origin");
  ASSERT_TRUE(pushed) << pushed.error().to_string();
  EXPECT_EQ(*pushed, (std::vector<PushResult>{{"main", true, ""}}));
  EXPECT_EQ(heads(root + "/site"), heads(copy));
}

}  // namespace
}  // namespace vek::e2e
