#include <gtest/gtest.h>

#include "tests/unit/support/faulty_fs.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

using RepoRecord = StatesRepoFixture;

constexpr std::string_view kRace =
    "another vek process changed this working copy at the same time; this command was not recorded: "
    "check `vek status` and run it again";

TEST_F(RepoRecord, PlainRecordMovesTheHead) {
  Repo r = init_repo();
  auto [p, op] = head(r);
  View v = op.view;
  v.tags["t"] = v.bookmarks.at("main");
  auto h = r.record_op(p, "vek tag create t", v);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  auto [now, cur] = head(r);
  EXPECT_EQ(now, *h);
  EXPECT_EQ(cur.parents, std::vector<Hash>{p});
  EXPECT_EQ(cur.command, "vek tag create t");
  EXPECT_EQ(cur.view, v);
}

// The new operation and the objects of its batch are durable before the head names them: when
// one of them cannot be synced, the head stays where it was and nothing else is left in ops/.
TEST_F(RepoRecord, AFailedObjectSyncLeavesTheHeadAlone) {
  init_repo();
  fs::FaultyFs faulty;
  auto opened = Repo::open(dir / "wc", faulty);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Repo& r = *opened;
  auto [p, op] = head(r);
  View v = op.view;
  v.tags["t"] = v.bookmarks.at("main");
  auto batch = r.store.begin_batch();
  ASSERT_TRUE(r.store.put(ObjectKind::Chunk, to_bytes(std::string("beside the operation"))));
  faulty.inject({fs::FaultyFs::Op::Sync, "loose/tmp-", 0, 1});
  auto h = r.record_op(p, "vek tag create t", v);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, Error::Kind::Store);
  EXPECT_EQ(head(r).first, p);
  for (const auto& e : std::filesystem::directory_iterator(dir / "wc" / ".vek" / "ops"))
    EXPECT_EQ(e.path().filename(), "head");

  faulty.clear();
  auto again = r.record_op(p, "vek tag create t", v);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(head(r).first, *again);
}

// What ops/ holds besides its head and lock: temporary files a record left behind.
std::vector<std::string> ops_leftovers(const Repo& r) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(r.repo_dir / "ops")) {
    const std::string name = e.path().filename().string();
    if (name != "head" && name != "lock") out.push_back(name);
  }
  return out;
}

// The head's new text is written beside the batch's objects and put in place after them: a
// failure of either step is reported with the head left where it was, a head in place whose
// directory sync failed is recorded with a warning, and nothing temporary stays behind.
TEST_F(RepoRecord, TheHeadIsPlacedAfterTheObjectsOrNotAtAll) {
  using Op = fs::FaultyFs::Op;
  struct Case {
    const char* what;
    fs::FaultyFs::Fault fault;
    bool recorded;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"the head's first sync fails: written again whole", {Op::Sync, ".head.tmp-", 0, 1}, true, false},
      {"the head cannot be synced", {Op::Sync, ".head.tmp-", 0, -1}, false, false},
      {"the head cannot be renamed", {Op::Rename, "ops/head", 0, -1}, false, false},
      {"an object cannot be renamed", {Op::Rename, "loose/", 0, -1}, false, false},
      {"the directory of the head cannot be synced", {Op::SyncDir, "/ops", 0, -1}, true, true},
  };
  init_repo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::FaultyFs faulty;
    auto opened = Repo::open(dir / "wc", faulty);
    ASSERT_TRUE(opened) << opened.error().to_string();
    Repo& r = *opened;
    auto [p, op] = head(r);
    View v = op.view;
    v.tags[std::string("t") + c.what] = v.bookmarks.at("main");
    auto batch = r.store.begin_batch();
    ASSERT_TRUE(r.store.put(ObjectKind::Chunk, to_bytes(std::string("beside ") + c.what)));
    faulty.inject(c.fault);
    auto h = r.record_op(p, "vek tag create", v);
    faulty.clear();
    EXPECT_EQ(h.has_value(), c.recorded) << (h ? "" : h.error().to_string());
    EXPECT_EQ(head(r).first, h ? *h : p);
    EXPECT_EQ(r.take_record_warnings().empty(), !c.warned);
    EXPECT_TRUE(ops_leftovers(r).empty());
    if (h) {
      EXPECT_EQ(r.read_op(*h)->view, v);
    }
    ASSERT_TRUE(batch.finish());
  }
}

TEST_F(RepoRecord, TwoHandlesRecordingAtOnceGiveAMergeOperation) {
  Repo a = init_repo();
  Repo b = open_repo();
  auto [p, base] = head(a);
  Hash empty = base.view.bookmarks.at("main");
  Hash c1 = put_change(a, {}, "one");
  Hash s1 = put_state(a, {c1});

  View va = base.view;
  va.bookmarks["x"] = s1;  // created here
  auto ha = a.record_op(p, "vek bookmark create x", va);
  ASSERT_TRUE(ha.has_value()) << ha.error().to_string();

  View vb = base.view;
  vb.bookmarks.erase("main");  // deleted there, untouched here: gone
  vb.tags["t"] = s1;
  auto hb = b.record_op(p, "vek tag create t", vb);
  ASSERT_TRUE(hb.has_value()) << hb.error().to_string();

  auto [m, merge] = head(b);
  EXPECT_EQ(m, *hb);
  EXPECT_EQ(merge.command, "vek tag create t (merged with a concurrent operation)");
  ASSERT_EQ(merge.parents.size(), 2u);
  EXPECT_EQ(merge.parents[0], *ha);
  EXPECT_EQ(b.read_op(merge.parents[1])->command, "vek tag create t");
  EXPECT_EQ(merge.view.bookmarks, (std::map<std::string, Hash>{{"x", s1}}));
  EXPECT_EQ(merge.view.tags.at("t"), s1);
  EXPECT_EQ(merge.view.workspaces, base.view.workspaces);
  EXPECT_TRUE(ops_leftovers(b).empty());  // the head written ahead for the plain case is gone
  (void)empty;
}

TEST_F(RepoRecord, BothChangedTheSameWorkingCopyIsRefused) {
  Repo a = init_repo();
  Repo b = open_repo();
  auto [p, base] = head(a);
  View va = base.view, vb = base.view;
  va.workspaces[a.workspace_id] = put_change(a, {}, "a");
  vb.workspaces[a.workspace_id] = put_change(b, {}, "b");
  auto ha = a.record_op(p, "vek commit -m a", va);
  ASSERT_TRUE(ha.has_value());
  auto hb = b.record_op(p, "vek commit -m b", vb);
  ASSERT_FALSE(hb.has_value());
  EXPECT_EQ(hb.error().to_string(), kRace);
  EXPECT_EQ(head(b).first, *ha);  // the head still names theirs
  EXPECT_FALSE(std::filesystem::exists(a.repo_dir / "ops/lock"));
}

TEST_F(RepoRecord, BookmarkMovedOnBothSidesHoldsBothSidesHeads) {
  Repo a = init_repo();
  Repo b = open_repo();
  auto [p, base] = head(a);
  Hash root = put_change(a, {}, "root");
  Hash left = put_change(a, {root}, "left");
  Hash right = put_change(a, {root}, "right");
  Hash above = put_change(a, {left}, "above left");

  View va = base.view, vb = base.view;
  va.bookmarks["main"] = put_state(a, {left});
  vb.bookmarks["main"] = put_state(b, {right});
  ASSERT_TRUE(a.record_op(p, "vek commit -m left", va));
  ASSERT_TRUE(b.record_op(p, "vek commit -m right", vb));
  std::vector<Hash> both{std::min(left, right), std::max(left, right)};
  EXPECT_EQ(*b.read_bookmark_state(head(b).second.view.bookmarks, "main"), both);

  // One side descending from the other: that side's heads.
  auto [p2, base2] = head(a);
  View va2 = base2.view, vb2 = base2.view;
  va2.bookmarks["main"] = put_state(a, {above});
  vb2.bookmarks["main"] = put_state(b, {left});
  ASSERT_TRUE(a.record_op(p2, "vek commit -m above", va2));
  ASSERT_TRUE(b.record_op(p2, "vek rebase", vb2));
  EXPECT_EQ(*b.read_bookmark_state(head(b).second.view.bookmarks, "main"), std::vector<Hash>{above});
}

TEST_F(RepoRecord, FieldRulesOfTheThreeWayMerge) {
  Repo r = init_repo();
  Hash s1 = put_state(r, {put_change(r, {}, "1")});
  Hash s2 = put_state(r, {put_change(r, {}, "2")});
  Hash s3 = put_state(r, {put_change(r, {}, "3")});
  View base, ours, theirs;
  base.bookmarks = {{"y", s1}};
  ours.bookmarks = {};               // ours deleted y ...
  theirs.bookmarks = {{"y", s2}};    // ... theirs moved it: theirs wins
  base.tags = {};
  ours.tags = {{"t", s1}};
  theirs.tags = {{"t", s2}};          // conflicting tag: theirs
  base.remotes = {{"origin", {{"main", s1}}}, {"gone", {{"b", s1}}}};
  ours.remotes = {{"origin", {{"main", s2}}}};  // ours deleted "gone"
  theirs.remotes = {{"origin", {{"main", s3}}}, {"gone", {{"b", s1}}}};
  ours.policy = s2;
  theirs.policy = s3;                 // conflicting policy: ours
  auto m = r.merge_concurrent_op(base, ours, theirs);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->bookmarks, (std::map<std::string, Hash>{{"y", s2}}));
  EXPECT_EQ(m->tags.at("t"), s2);
  EXPECT_EQ(m->remotes, (std::map<std::string, std::map<std::string, Hash>>{{"origin", {{"main", s2}}}}));
  EXPECT_EQ(m->policy, s2);

  // A workspace removed on one side and changed on the other keeps the change.
  WorkspaceId w = WorkspaceId::random();
  View b2, o2, t2;
  b2.workspaces = {{w, s1}};
  t2.workspaces = {{w, s2}};
  auto m2 = r.merge_concurrent_op(b2, o2, t2);
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ(m2->workspaces.at(w), s2);
}

TEST_F(RepoRecord, RecordingWithoutParentReplacesTheHead) {
  Repo r = init_repo();
  View v = head(r).second.view;
  ASSERT_TRUE(r.record_op(std::nullopt, "first", v));
  auto h = r.record_op(std::nullopt, "second", v);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(head(r).first, *h);
  EXPECT_TRUE(head(r).second.parents.empty());
}

}  // namespace
}  // namespace vek::testing
