// Push over http:// to `vek serve` through the library: the push token, binding an unbound
// repository on its first push, and a first push of a large history.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/fs/fs.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/push.hpp"
#include "core/ops/sync/remote.hpp"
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
  Result<std::vector<PushResult>> push(const std::string& remote) {
    Repo r = open(copy);
    return sync::push(r, remote, "main", {});
  }
};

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

}  // namespace
}  // namespace vek::e2e
