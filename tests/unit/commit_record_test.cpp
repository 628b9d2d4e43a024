// Recording a commit from a working copy laid down by hand: the new change, the bookmark and
// base moved onto it, the operation, the refusals in their order, and checkpoints.
#include <gtest/gtest.h>

#include "core/objects/checkpoint.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "tests/unit/history_repo_fixture.hpp"

namespace vek {
namespace {

using testing::create_file;
using testing::lines_of;
using testing::node_n;

// The new lines go between `after` and the end vertex. `Vertex::at(c1, 0)` names the first line
// that c1 inserted, so an edit with that anchor refers to c1 by hash.
Edit insert(NodeId n, Vertex after, std::string_view s) { return Edit::insert(n, after, Vertex::end(), lines_of(s)); }

// Each test stores history with `put`, points bookmark and working copy at it with `set_heads`,
// then calls `take` and `record`. The order matters: `take` reads back the working-copy change
// that `set_heads` left, so one taken earlier would describe the previous setup.
class CommitRecord : public testing::HistoryRepoTest {
 protected:
  // The working copy as a snapshot would hand it over.
  struct Taken {
    Change wc;
    // The state of the working-copy change's deps, without its own pending edits.
    State base;
    MaterializedState rendered;
    std::vector<PathChange> paths;
    bool touches_conflict = false;
  };

  // `paths` and `touches_conflict` are passed through as given, not worked out from files, so a
  // test can pair them freely with the stored edits.
  Taken take(std::vector<PathChange> paths = {}, bool touches_conflict = false) {
    auto wc = repo().working_copy_change();
    EXPECT_TRUE(wc.has_value());
    auto base = repo::load_state(repo(), wc->second.deps, {.history_only = false});
    EXPECT_TRUE(base.has_value()) << base.error().to_string();
    Taken t{wc->second, std::move(*base), {}, std::move(paths), touches_conflict};
    // Rendered from `t.base`, because the local `base` has been moved from by now.
    t.rendered = t.base.materialize();
    return t;
  }

  // Takes `t` by reference and leaves it usable, so a test can alter one field and record again.
  // Only the id is returned on success; the error is passed on unchanged for `err` to compare.
  Result<Hash> record(Taken& t, std::string_view message, CommitSelection sel = CommitSelection::whole(),
                      std::vector<Hash> deps = {}) {
    auto c = commit::record(repo(), {t.wc, t.paths, t.base, t.rendered, {}, t.touches_conflict}, message, deps, sel);
    if (!c) return std::unexpected(std::move(c.error()));
    return c->id;
  }

  // A failed load is reported here and yields an empty Change, so the caller's comparisons still
  // run instead of reading a missing value.
  Change stored(const Hash& h) {
    auto c = repo().store.load_change(h);
    EXPECT_TRUE(c.has_value());
    return c ? *c : Change{};
  }
  // An unreadable operation gives "", which matches none of the commands expected below.
  std::string head_command() {
    auto cur = repo().current_op();
    return cur ? cur->second.command : "";
  }

  NodeId a = node_n(1), b = node_n(2);
};

TEST_F(CommitRecord, WholeCommitKeepsTheIdAndMovesBookmarkAndBase) {
  Hash c1 = put({}, {create_file(a, "a.txt")}, {insert(a, Vertex::start(), "1\n")}, "add a");
  // Pending work is one create and two inserts. The insert into a.txt is anchored on c1's line,
  // which is what makes c1 a dependency of the commit.
  set_heads({c1}, std::nullopt, {create_file(b, "b.txt")}, {insert(b, Vertex::start(), "b\n"), insert(a, Vertex::at(c1, 0), "2\n")},
            "");
  Taken t = take({{"a.txt", PathChangeKind::Modified}, {"b.txt", PathChangeKind::Added}});
  auto h = record(t, "two files\n\n");
  ASSERT_TRUE(h) << h.error().to_string();

  Change c = stored(*h);
  EXPECT_EQ(c.change_id, t.wc.change_id);
  // The stored message loses its trailing newlines, while the operation's command keeps the text
  // as typed, with each newline escaped.
  EXPECT_EQ(c.message, "two files");
  EXPECT_EQ(c.kind, ChangeKind::Normal);
  EXPECT_EQ(c.deps, std::vector<Hash>{c1});
  EXPECT_EQ(c.tree_ops.size(), 1u);
  EXPECT_EQ(c.edits.size(), 2u);
  EXPECT_EQ(head_command(), "vek commit -m \"two files\\n\\n\"");

  auto heads = repo().current_bookmark_state();
  ASSERT_TRUE(heads);
  EXPECT_EQ(*heads, std::vector<Hash>{*h});
  auto wc = repo().working_copy_change();
  ASSERT_TRUE(wc);
  EXPECT_EQ(wc->second.deps, std::vector<Hash>{*h});
  EXPECT_TRUE(wc->second.tree_ops.empty() && wc->second.edits.empty());
  // The commit took over the old change id, so the emptied working copy must carry a different
  // one.
  EXPECT_NE(wc->second.change_id, c.change_id);
}

TEST_F(CommitRecord, PartialCommitTakesAFreshIdAndKeepsTheManifest) {
  Hash c1 = put({}, {create_file(a, "a.txt")}, {insert(a, Vertex::start(), "1\n")}, "add a");
  set_heads({c1}, std::nullopt, {create_file(b, "b.txt")},
            {insert(b, Vertex::start(), "b\n"), insert(a, Vertex::at(c1, 0), "2\n")});
  // Written by hand so that the byte comparison at the end shows whether the commit touched it.
  testing::write(repo().manifest_path(), "# conflicted=0\n# uncommitted=1\n# written=5\n");
  Taken t = take({{"a.txt", PathChangeKind::Modified}, {"b.txt", PathChangeKind::Added}});
  // Selecting b.txt takes its create and its insert, and leaves behind the a.txt insert that is
  // anchored on c1.
  auto h = record(t, "b", CommitSelection::of_paths({"b.txt"}));
  ASSERT_TRUE(h) << h.error().to_string();
  Change c = stored(*h);
  EXPECT_NE(c.change_id, t.wc.change_id);
  EXPECT_EQ(c.tree_ops.size(), 1u);
  ASSERT_EQ(c.edits.size(), 1u);
  EXPECT_EQ(c.edits[0].node, b);
  EXPECT_TRUE(c.deps.empty());  // a new file at the root depends on nothing
  // What is left is snapshotted from the manifest, which still says what the files hold.
  EXPECT_EQ(testing::read(repo().manifest_path()), "# conflicted=0\n# uncommitted=1\n# written=5\n");
}

// Each call breaks a later rule than the one before, and several break two at once to show which
// is reported. The clean working copy, for example, also has an empty message, yet the answer is
// that there is nothing to commit.
TEST_F(CommitRecord, RefusalsInTheirOrder) {
  Hash c1 = put({}, {create_file(a, "a.txt")}, {insert(a, Vertex::start(), "1\n")}, "add a");
  set_heads({c1});
  Taken clean = take();
  EXPECT_EQ(err(record(clean, "")), commit::kNothingToCommit);

  set_heads({c1}, std::nullopt, {create_file(b, "b.txt")}, {insert(b, Vertex::start(), "b\n")});
  Taken t = take({{"a.txt", PathChangeKind::ConflictEdited}, {"b.txt", PathChangeKind::Added}});
  EXPECT_EQ(err(record(t, "")), commit::markers_left("a.txt"));
  // Dropping the a.txt entry gets past the marker check, so the blank message is reached next.
  t.paths = {{"b.txt", PathChangeKind::Added}};
  // U+3000 is the ideographic space: a message of nothing but whitespace counts as missing, beyond
  // ASCII blanks too.
  EXPECT_EQ(err(record(t, " \n\u3000")), commit::kMessageRequired);
  EXPECT_EQ(err(record(t, "m", CommitSelection::of_paths({"c.txt"}))), commit::kNothingSelected);
  // There are two hunks here, the create (0) and the insert (1), so index 5 selects nothing.
  EXPECT_EQ(err(record(t, "m", CommitSelection::of_hunks({5}))), commit::kNothingSelected);
  t.wc.edits.push_back(insert(a, Vertex::at(c1, 0), "2\n"));
  t.touches_conflict = true;
  // Hunk 0 is only the create of b.txt. With a conflict touched, a selection that leaves edits out
  // is refused.
  EXPECT_EQ(err(record(t, "m", CommitSelection::of_hunks({0}))), commit::kPartialResolution);
  t.touches_conflict = false;
  Hash stranger{};
  stranger.bytes[1] = 0x42;
  EXPECT_EQ(err(record(t, "m", CommitSelection::whole(), {stranger})), commit::dependency_not_in_base(stranger.to_hex()));
  // Signing is asked for but no key is set up. It comes last because the setting stays on for
  // later calls.
  ASSERT_TRUE(repo().set_config("core.sign", "change"));
  EXPECT_EQ(err(record(t, "m")), commit::kNoSigningKey);

  // None of them recorded anything.
  EXPECT_EQ(head_command(), "test");
  auto heads = repo().current_bookmark_state();
  ASSERT_TRUE(heads);
  EXPECT_EQ(*heads, std::vector<Hash>{c1});
}

TEST_F(CommitRecord, ResolutionKindAndDependsOn) {
  Hash c1 = put({}, {create_file(a, "a.txt")}, {insert(a, Vertex::start(), "1\n")}, "add a");
  Hash c2 = put({c1}, {create_file(b, "b.txt")}, {insert(b, Vertex::start(), "b\n")}, "add b");
  set_heads({c2}, std::nullopt, {}, {insert(a, Vertex::at(c1, 0), "2\n")});
  Taken t = take({{"a.txt", PathChangeKind::Resolved}}, true);
  auto h = record(t, "resolve", CommitSelection::whole(), {c2});
  ASSERT_TRUE(h) << h.error().to_string();
  Change c = stored(*h);
  EXPECT_EQ(c.kind, ChangeKind::Resolution);
  // c1 comes from the anchor of the edit and c2 from the request. c1 stays listed although c2
  // already depends on it. Deps are in hash order, and which hash is smaller isn't known here,
  // hence min and max.
  EXPECT_EQ(c.deps, (std::vector<Hash>{std::min(c1, c2), std::max(c1, c2)}));
}

TEST_F(CommitRecord, BookmarkElsewhereKeepsItsOtherHeads) {
  Hash c1 = put({}, {create_file(a, "a.txt")}, {insert(a, Vertex::start(), "1\n")}, "add a");
  Hash c2 = put({c1}, {create_file(b, "b.txt")}, {insert(b, Vertex::start(), "b\n")}, "add b");
  // The bookmark names c2 while the working copy sits on c1.
  set_heads({c2}, std::vector<Hash>{c1}, {}, {insert(a, Vertex::at(c1, 0), "2\n")});
  Taken t = take({{"a.txt", PathChangeKind::Modified}});
  auto h = record(t, "on c1");
  ASSERT_TRUE(h) << h.error().to_string();
  auto heads = repo().current_bookmark_state();
  ASSERT_TRUE(heads);
  // The new commit builds on c1 and does not include c2, so c2 stays a head beside it.
  EXPECT_EQ(*heads, hash::sorted_unique({c2, *h}));
  auto wc = repo().working_copy_change();
  ASSERT_TRUE(wc);
  // The working copy moves to the new commit alone; c2 was never part of its base.
  EXPECT_EQ(wc->second.deps, std::vector<Hash>{*h});
}

TEST_F(CommitRecord, CheckpointEveryIntervalChanges) {
  ASSERT_TRUE(repo().set_config("core.checkpoint-interval", "3"));
  Hash c1 = put({}, {create_file(a, "a.txt")}, {insert(a, Vertex::start(), "1\n")}, "add a");
  Hash last = c1;
  set_heads({c1});
  std::vector<std::uint64_t> counts;
  for (int i = 0; i < 4; ++i) {
    // The text differs each round ("0", "1" and so on), so each round has a new line to commit.
    set_heads({last}, std::nullopt, {}, {insert(a, Vertex::at(c1, 0), std::to_string(i) + "\n")});
    Taken t = take({{"a.txt", PathChangeKind::Modified}});
    auto h = record(t, "step");
    ASSERT_TRUE(h) << h.error().to_string();
    last = *h;
    auto cp = repo().read_checkpoint(repo().config.bookmark);
    ASSERT_TRUE(cp);
    // `cp` is a result holding an optional: the read can succeed and find no checkpoint, which is
    // counted as 0.
    counts.push_back(*cp ? (*cp)->second.count : 0);
  }
  // States of 2, 3, 4 and 5 changes: the first checkpoint at 3, the next due at 6.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{0, 3, 3, 3}));

  // With interval 0 the commit still succeeds, and the checkpoint written earlier stays readable
  // with its count of 3.
  ASSERT_TRUE(repo().set_config("core.checkpoint-interval", "0"));
  set_heads({last}, std::nullopt, {}, {insert(a, Vertex::at(c1, 0), "x\n")});
  Taken t = take({{"a.txt", PathChangeKind::Modified}});
  ASSERT_TRUE(record(t, "never"));
  auto cp = repo().read_checkpoint(repo().config.bookmark);
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->second.count, 3u);
}

}  // namespace
}  // namespace vek
