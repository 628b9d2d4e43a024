// A shallow clone and its deepening over HTTP from `vek serve` on 127.0.0.1: the checkpoint and
// shallow endpoints as the first fetch and deepening use them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/fs/fs.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/shallow.hpp"
#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

TEST_F(ServeTest, ShallowCloneAndDeepenOverHttp) {
  // Two more commits, each on the one before: a line of three changes.
  for (const char* name : {"two", "three"}) {
    auto site = Repo::open(root + "/site", fs::posix());
    ASSERT_TRUE(site.has_value()) << site.error().to_string();
    auto heads = site->current_bookmark_state();
    ASSERT_TRUE(heads.has_value() && heads->size() == 1u);
    std::ofstream(root + "/site/" + name + ".txt") << name << "\n";
    auto r = vek_in(root + "/site", {"commit", "-m", name, "--depends-on", "#" + heads->front().to_hex()});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  auto server = serve();
  ASSERT_TRUE(server && server->running());
  ::setenv("VEK_HOME", home.c_str(), 1);
  sync::install_sync_services();

  sync::CloneOptions options;
  options.depth = 1;
  auto copy = sync::clone_into(base() + "/site", scratch + "/copy", options);
  ASSERT_TRUE(copy.has_value()) << copy.error().to_string();
  for (const char* name : {"hello", "two", "three"})
    EXPECT_EQ(read_file(scratch + "/copy/" + name + ".txt"), std::string(name) + "\n");
  EXPECT_TRUE(repo::is_shallow(*copy));
  EXPECT_EQ(copy->shallow_boundary().size(), 1u);

  auto added = sync::deepen(*copy, "origin", 5);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(*added, 2u);
  EXPECT_FALSE(repo::is_shallow(*copy));
  EXPECT_FALSE(std::filesystem::exists(scratch + "/copy/.vek/shallow"));
}

}  // namespace
}  // namespace vek::e2e
