// Commit through the library: whole, by paths and by hunks, the refusals in their order, and
// the checkpoint every `core.checkpoint-interval` changes.
#include <gtest/gtest.h>

#include <functional>

#include "core/objects/checkpoint.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/snapshot/graph_keys.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "tests/unit/history_repo_fixture.hpp"

namespace vek {
namespace {

using testing::create_file;
using testing::lines_of;
using testing::node_n;

class CommitRoad : public testing::HistoryRepoTest {
 protected:
  std::filesystem::path wc() { return dir / "wc"; }
  void put_file(const std::string& rel, const std::string& text) { testing::write(wc() / rel, text); }

  Result<Hash> commit(std::string_view message, CommitSelection sel = CommitSelection::whole(),
                      std::vector<Hash> deps = {}) {
    auto c = commit::commit(repo(), message, deps, sel);
    if (!c) return std::unexpected(std::move(c.error()));
    return c->id;
  }
  Hash commit_ok(std::string_view message, CommitSelection sel = CommitSelection::whole()) {
    auto h = commit(message, std::move(sel));
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    return h ? *h : Hash{};
  }
  std::vector<Hash> bookmark_heads() {
    auto h = repo().current_bookmark_state();
    EXPECT_TRUE(h.has_value());
    return h ? *h : std::vector<Hash>{};
  }
  std::string head_command() {
    auto cur = repo().current_op();
    EXPECT_TRUE(cur.has_value());
    return cur ? cur->second.command : "";
  }
  Change stored(const Hash& h) {
    auto c = repo().store.load_change(h);
    EXPECT_TRUE(c.has_value());
    return c ? *c : Change{};
  }
  std::vector<PathChange> pending_paths() {
    auto s = snapshot::snapshot(repo(), "vek status", true);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? s->path_changes : std::vector<PathChange>{};
  }
};

TEST_F(CommitRoad, WholeCommitMovesBookmarkAndBaseAndRefreshesTheManifest) {
  put_file("a.txt", "one\ntwo\n");
  put_file("src/b.txt", "b\n");
  auto wc_before = repo().working_copy_change();
  Hash h = commit_ok("first\n\n");

  Change c = stored(h);
  EXPECT_EQ(c.message, "first");
  EXPECT_EQ(c.kind, ChangeKind::Normal);
  EXPECT_EQ(c.version, 3u);
  EXPECT_EQ(c.tree_ops.size(), 3u);  // src, a.txt, src/b.txt
  EXPECT_EQ(head_command(), "vek commit -m \"first\\n\\n\"");
  EXPECT_EQ(bookmark_heads(), std::vector<Hash>{h});

  auto wc_after = repo().working_copy_change();
  ASSERT_TRUE(wc_after);
  EXPECT_EQ(wc_after->second.deps, std::vector<Hash>{h});
  EXPECT_TRUE(wc_after->second.tree_ops.empty());
  // A whole commit keeps the working-copy change's id; the new working copy gets a fresh one.
  ASSERT_TRUE(wc_before);
  EXPECT_NE(wc_after->second.change_id, c.change_id);

  auto m = repo().read_manifest();
  ASSERT_TRUE(m && *m);
  EXPECT_FALSE((*m)->uncommitted);
  EXPECT_FALSE((*m)->conflicted);
  EXPECT_TRUE(pending_paths().empty());

  // A second commit depends on the first through the lines it extends.
  put_file("a.txt", "one\ntwo\nthree\n");
  Hash h2 = commit_ok("second");
  EXPECT_EQ(stored(h2).deps, std::vector<Hash>{h});
  EXPECT_EQ(bookmark_heads(), std::vector<Hash>{h2});
}

TEST_F(CommitRoad, CommitByPathsLeavesTheRestAndKeepsTheManifest) {
  put_file("a.txt", "a\n");
  put_file("b.txt", "b\n");
  put_file("dir/c.txt", "c\n");
  auto wc_before = repo().working_copy_change();
  ASSERT_TRUE(wc_before);
  Hash h = commit_ok("only dir", CommitSelection::of_paths({"dir/"}));
  Change c = stored(h);
  EXPECT_EQ(c.tree_ops.size(), 2u);  // dir and dir/c.txt
  EXPECT_NE(c.change_id, wc_before->second.change_id);
  EXPECT_TRUE(std::filesystem::exists(repo().manifest_path()));
  auto left = pending_paths();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].path, "a.txt");
  EXPECT_EQ(left[1].path, "b.txt");
}

TEST_F(CommitRoad, CommitByHunks) {
  put_file("a.txt", "a\n");
  put_file("b.txt", "b\n");
  // Hunks: the two creates (0, 1), then the two inserts (2, 3). The insert of b.txt alone
  // brings its create along.
  Hash h = commit_ok("b only", CommitSelection::of_hunks({3}));
  Change c = stored(h);
  ASSERT_EQ(c.tree_ops.size(), 1u);
  EXPECT_EQ(c.tree_ops[0].name, "b.txt");
  ASSERT_EQ(c.edits.size(), 1u);
  auto left = pending_paths();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, "a.txt");

  // Every hunk of the listing is no partial commit: the change id is kept, the manifest stays.
  ASSERT_TRUE(snapshot::snapshot(repo(), "vek status", true));
  auto wc = repo().working_copy_change();
  ASSERT_TRUE(wc);
  Hash all = commit_ok("rest", CommitSelection::of_hunks({0, 1, 7}));
  EXPECT_EQ(stored(all).change_id, wc->second.change_id);
  EXPECT_TRUE(std::filesystem::exists(repo().manifest_path()));
}

TEST_F(CommitRoad, RefusalsComeInTheirOrder) {
  // Clean: nothing to commit, even without a message; no operation is recorded.
  std::string before = head_command();
  EXPECT_EQ(err(commit("")), commit::kNothingToCommit);
  EXPECT_EQ(head_command(), before);

  put_file("a.txt", "a\n");
  EXPECT_EQ(err(commit(" \n\t")), commit::kMessageRequired);
  EXPECT_EQ(err(commit("m", CommitSelection::of_paths({"nope"}))), commit::kNothingSelected);
  EXPECT_EQ(err(commit("m", CommitSelection::of_hunks({99}))), commit::kNothingSelected);
  Hash stranger{};
  stranger.bytes[3] = 9;
  EXPECT_EQ(err(commit("m", CommitSelection::whole(), {stranger})), commit::dependency_not_in_base(stranger.to_hex()));

  ASSERT_TRUE(repo().set_config("core.sign", "change"));
  auto refused = commit("m");
  EXPECT_EQ(err(refused), commit::kNoSigningKey);
  EXPECT_EQ(bookmark_heads(), std::vector<Hash>{});
  EXPECT_EQ(head_command(), "vek commit (snapshot)");
}

// A base with a conflict in a.txt: two changes insert different lines at one place.
class ConflictedCommit : public CommitRoad {
 protected:
  void SetUp() override {
    CommitRoad::SetUp();
    NodeId a = node_n(1);
    Hash c1 = put({}, {create_file(a, "a.txt")}, {Edit::insert(a, Vertex::start(), Vertex::end(), lines_of("base\n"))},
                  "base");
    Hash left = put({c1}, {}, {Edit::insert(a, Vertex::at(c1, 0), Vertex::end(), lines_of("left\n"))}, "left");
    Hash right = put({c1}, {}, {Edit::insert(a, Vertex::at(c1, 0), Vertex::end(), lines_of("right\n"))}, "right");
    set_heads({left, right});
    auto state = repo::load_state(repo(), {left, right}, {.history_only = false});
    ASSERT_TRUE(state);
    auto m = state->materialize();
    const auto& f = m.files.at("a.txt");
    ASSERT_TRUE(f.is_conflicted());
    rendered_ = std::string(f.content.bytes.begin(), f.content.bytes.end());
    put_file("a.txt", rendered_);
    put_file("b.txt", "b\n");
  }
  std::string rendered_;
};

TEST_F(ConflictedCommit, MarkersLeftAreRefusedBeforeTheMessage) {
  put_file("a.txt", rendered_ + "more\n");
  EXPECT_EQ(err(commit("")), commit::markers_left("a.txt"));
}

TEST_F(ConflictedCommit, AResolutionIsCommittedWhole) {
  put_file("a.txt", "base\nleft\nright\n");
  EXPECT_EQ(err(commit("m", CommitSelection::of_paths({"b.txt"}))), commit::kPartialResolution);
  Hash h = commit_ok("resolve");
  EXPECT_EQ(stored(h).kind, ChangeKind::Resolution);
  auto m = repo().read_manifest();
  ASSERT_TRUE(m && *m);
  EXPECT_FALSE((*m)->conflicted);
}

TEST_F(CommitRoad, CheckpointEveryIntervalChanges) {
  ASSERT_TRUE(repo().set_config("core.checkpoint-interval", "2"));
  std::vector<std::optional<std::uint64_t>> counts;
  for (int i = 0; i < 4; ++i) {
    put_file("a.txt", std::string(static_cast<std::size_t>(i + 1), 'x') + "\n");
    commit_ok("c" + std::to_string(i));
    auto cp = repo().read_checkpoint(repo().config.bookmark);
    ASSERT_TRUE(cp);
    counts.push_back(*cp ? std::optional<std::uint64_t>((*cp)->second.count) : std::nullopt);
  }
  std::vector<std::optional<std::uint64_t>> want{std::nullopt, 2u, 2u, 4u};
  EXPECT_EQ(counts, want);
}

TEST_F(CommitRoad, NoCheckpointWithIntervalZero) {
  ASSERT_TRUE(repo().set_config("core.checkpoint-interval", "0"));
  for (int i = 0; i < 2; ++i) {
    put_file("a.txt", std::to_string(i) + "\n");
    commit_ok("c");
  }
  auto cp = repo().read_checkpoint(repo().config.bookmark);
  ASSERT_TRUE(cp);
  EXPECT_FALSE(cp->has_value());
}

// A whole commit writes keys only for the files it touches: every other file must already hold
// in the manifest the key that computing every file's key would give.
TEST_F(CommitRoad, ManifestKeysAfterEachCommitMatchTheKeysOfEveryFile) {
  struct Step {
    std::string label;
    std::function<void()> edit;
  };
  auto rm = [&](const std::string& rel) { std::filesystem::remove(wc() / rel); };
  std::vector<Step> steps = {
      {"first",
       [&] {
         put_file(".vekattributes", "*.crlf eol=crlf\n");
         for (const char* f : {"a.txt", "b.txt", "d/c.txt", "d/e/f.txt", "w.crlf"}) put_file(f, std::string(f) + "\n");
       }},
      {"one file modified", [&] { put_file("d/c.txt", "c\nmore\n"); }},
      {"added, renamed and removed",
       [&] {
         put_file("d/new.txt", "new\n");
         put_file("moved.txt", "b.txt\n");
         rm("b.txt");
         rm("d/e/f.txt");
       }},
      {"executable bit", [&] { std::filesystem::permissions(wc() / "a.txt", std::filesystem::perms::owner_exec,
                                                           std::filesystem::perm_options::add); }},
      {"attributes and the file they cover", [&] {
         put_file(".vekattributes", "*.crlf -eol\n");
         put_file("w.crlf", "w\r\nx\r\n");
       }},
  };
  for (const Step& step : steps) {
    step.edit();
    std::vector<PathChange> touched = pending_paths();
    commit_ok(step.label);
    auto heads = bookmark_heads();
    auto state = repo::load_state(repo(), heads, {.cache = repo::CacheUse::Refresh});
    ASSERT_TRUE(state) << state.error().to_string();
    auto entries = state->tree_entries().second;
    auto every = snapshot::graph_keys(*entries, repo().walk_working_tree(), *state);
    auto m = repo().read_manifest();
    ASSERT_TRUE(m && *m) << step.label;
    for (const auto& [path, key] : every) {
      const ManifestEntry* e = (*m)->find(path);
      ASSERT_NE(e, nullptr) << step.label << ": " << path;
      // The first commit adds every file: their keys can only come from the commit itself.
      const bool was_touched = &step != &steps.front() &&
                               std::any_of(touched.begin(), touched.end(), [&](const PathChange& c) { return c.path == path; });
      if (e->graph_key) {
        EXPECT_EQ(*e->graph_key, key) << step.label << ": " << path;
      } else {
        EXPECT_TRUE(was_touched) << step.label << ": " << path << " lost its key";
      }
    }
    EXPECT_TRUE(pending_paths().empty()) << step.label;
  }
}

// A first commit of a whole tree (a large change: its tree is held as stored bytes and its view
// read where it lies) records in the manifest the keys a full load's view gives every file:
// none for files a line-ending rule covers (the root's, or a subdirectory's own), the same key
// for every other plain text file.
TEST_F(CommitRoad, AFirstCommitOfManyFilesRecordsTheKeysAFullLoadGives) {
  put_file(".vekattributes", "*.crlf eol=crlf\n");
  put_file("d7/sub/.vekattributes", "f1*.txt eol=lf\n");
  put_file("d8/.vekattributes", "*5.txt eol=lf\n");
  for (int i = 0; i < 2200; ++i) {
    const std::string dir = "d" + std::to_string(i % 23) + (i % 3 == 0 ? "/sub" : "");
    const std::string name = dir + "/f" + std::to_string(i) + (i % 50 == 0 ? ".crlf" : ".txt");
    put_file(name, "file " + std::to_string(i) + (i % 50 == 0 ? "\r\n" : "\n"));
    if (i % 9 == 0)
      std::filesystem::permissions(wc() / name, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  }
  commit_ok("first");
  auto state = repo::load_state(repo(), bookmark_heads(), {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(state) << state.error().to_string();
  const auto every = snapshot::graph_keys(*state->tree_entries().second, repo().walk_working_tree(), *state);
  auto m = repo().read_manifest();
  ASSERT_TRUE(m && *m);
  std::size_t keyed = 0;
  for (const auto& [path, e] : (*m)->entries()) {
    if (!e.graph_key) continue;
    ++keyed;
    auto it = every.find(std::string(path));
    ASSERT_NE(it, every.end()) << path << " has a key it should not have";
    EXPECT_EQ(*e.graph_key, it->second) << path;
  }
  EXPECT_EQ(keyed, every.size());
  EXPECT_GT(every.size(), 2000u);
  // The rules below the root reach their own files alone.
  for (const char* ruled : {"d7/sub/f168.txt", "d8/f215.txt"}) EXPECT_EQ(every.find(ruled), every.end()) << ruled;
  for (const char* keyed_path : {"d7/sub/f99.txt", "d8/f8.txt"}) EXPECT_NE(every.find(keyed_path), every.end()) << keyed_path;
  EXPECT_TRUE(pending_paths().empty());
}

}  // namespace
}  // namespace vek
