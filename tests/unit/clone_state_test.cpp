// The clone's state written before its checkout: the file it leaves holds the bytes a load of
// the state writes, the checkout takes the state from it as written for its heads, and the
// working copy is the one a checkout that builds the state itself writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/ops/checkout/check_out.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/ops/sync/clone_state.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

TEST(CloneState, TheFileHoldsTheLoadedStateAndTheCheckoutReadsIt) {
  TempDir dir;
  testing::EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  auto made = repo::init(dir / "wc");
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  Repo& repo = *made;
  const stdfs::path wc = dir / "wc";
  auto commit = [&] {
    auto h = commit::commit(repo, "m", {}, CommitSelection::whole());
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
  };
  // Edits to the same files again and again, adds, a move, a delete, a binary file, and
  // changes to files of their own that stay apart as heads.
  testing::write(wc / "a.txt", "one\ntwo\nthree\n");
  testing::write(wc / "d/b.txt", "bee\n");
  testing::write(wc / "bin.dat", std::string("\0\1\2", 3));
  commit();
  Hash heads_first{};
  {
    auto first = repo.working_copy_change();
    ASSERT_TRUE(first.has_value());
    heads_first = first->second.deps.front();
  }
  for (int i = 0; i < 9; ++i) {
    testing::write(wc / "a.txt", "one\n" + std::to_string(i) + "\nthree\n");
    testing::write(wc / ("own" + std::to_string(i) + ".txt"), "mine " + std::to_string(i) + "\n");
    if (i == 3) stdfs::rename(wc / "d/b.txt", wc / "b.txt");
    if (i == 5) stdfs::remove(wc / "bin.dat");
    commit();
  }
  for (int i = 0; i < 4; ++i) {
    testing::write(wc / ("apart" + std::to_string(i) + ".txt"), "apart\n");
    commit();
  }
  auto wcc = repo.working_copy_change();
  ASSERT_TRUE(wcc.has_value());
  const std::vector<Hash> heads = wcc->second.deps;
  ASSERT_GT(heads.size(), 1u);

  auto forget = [&] {
    stdfs::remove(repo.state_index_path());
    stdfs::remove(repo::previous_state_path(repo));
  };
  forget();
  auto loaded = repo::load_state(repo, heads);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  repo::write_state_cache(repo, *loaded, heads);
  const std::string expected = testing::read(repo.state_index_path());
  ASSERT_FALSE(expected.empty());

  forget();
  auto written = sync::write_clone_state(repo, heads);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(testing::read(repo.state_index_path()), expected);
  auto cached = repo::cached_state(repo, heads);
  ASSERT_TRUE(cached.has_value() && cached->has_value());
  EXPECT_TRUE((*cached)->exact);

  // A checkout of the first change and back to the heads from the file, against the same
  // checkout back with no file to read: the same files.
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(wc))
      if (e.is_regular_file() && e.path().string().find("/.vek/") == std::string::npos)
        out[stdfs::relative(e.path(), wc).string()] = testing::read(e.path());
    return out;
  };
  auto round_trip = [&](bool from_file) {
    auto first = checkout::check_out(repo, {heads_first}, true, "vek checkout test");
    EXPECT_TRUE(first.has_value()) << first.error().to_string();
    forget();
    if (from_file) {
      EXPECT_TRUE(sync::write_clone_state(repo, heads).has_value());
    }
    auto back = checkout::check_out(repo, heads, true, "vek checkout test");
    EXPECT_TRUE(back.has_value()) << back.error().to_string();
    return files();
  };
  const auto built = round_trip(false);
  EXPECT_EQ(round_trip(true), built);
  EXPECT_EQ(built.at("a.txt"), "one\n8\nthree\n");
}

}  // namespace
}  // namespace vek
