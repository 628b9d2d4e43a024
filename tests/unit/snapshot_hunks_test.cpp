// The hunk listing of a working-copy change and the selections by path and by index.
#include <gtest/gtest.h>

#include "core/ops/snapshot/hunks.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
const NodeId kRoot{};
const Hash kSelf{};

// Base: the directory src (node 1) with src/a.txt (node 2) "a\n", a file named src2... and
// srcx/b.txt.
State hunk_base() {
  State s = State::new_full();
  s.apply_change(change(1), mk_change({}, {mk_dir(node(1), kRoot, "src"), mk_file(node(2), node(1), "a.txt"),
                                           mk_dir(node(3), kRoot, "srcx"), mk_file(node(4), node(3), "b.txt")},
                                      {insert_at_start(node(2), "a\n"), insert_at_start(node(4), "b\n")}));
  return s;
}

// A new directory src/new (node 10) with f (node 11) written in two inserts, the second
// anchored on the first's last line, plus edits of a.txt and b.txt.
Change wc_change() {
  return mk_change({}, {mk_dir(node(10), node(1), "new"), mk_file(node(11), node(10), "f")},
                   {Edit::insert(node(11), Vertex::start(), Vertex::end(), text("1\n2\n")),
                    Edit::insert(node(11), Vertex::at(kSelf, 1), Vertex::end(), text("3\n")),
                    Edit::insert(node(2), Vertex::at(change(1), 0), Vertex::end(), text("a2\n")),
                    Edit::insert(node(4), Vertex::at(change(1), 0), Vertex::end(), text("b2\n"))});
}

TEST(SnapshotHunks, ListingIndicesPathsAndTexts) {
  State s = hunk_base();
  auto view = s.tree_entries().second;
  auto list = snapshot::hunks(wc_change(), s, *view);
  ASSERT_EQ(list.size(), 6u);
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(list[i].index, i);
  EXPECT_EQ(list[0].path, "src/new");
  EXPECT_EQ(list[0].text, "A src/new (Dir)\n");
  EXPECT_EQ(list[1].text, "A src/new/f (File)\n");  // named through the whole change's new directory
  EXPECT_EQ(list[2].path, "src/new/f");
  EXPECT_EQ(list[2].text, "A src/new/f\n--- src/new/f\n+1\n+2\n");  // the lines of an added file
  EXPECT_EQ(list[4].path, "src/a.txt");
  EXPECT_EQ(list[4].text, "M src/a.txt\n--- src/a.txt\n+a2\n");

  Change unknown = mk_change({}, {}, {Edit::remove(node(77), {AtomRange{change(9), 0, 1}})});
  auto lone = snapshot::hunks(unknown, s, *view);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].path, "");
}

TEST(SnapshotHunks, SelectByPath) {
  State s = hunk_base();
  auto view = s.tree_entries().second;
  const Change c = wc_change();
  auto pick = [&](std::vector<std::string> paths) { return snapshot::select_paths(c, *view, paths); };

  auto below = pick({"src/"});  // src/a.txt and src/new/..., not srcx/b.txt
  EXPECT_EQ(below.first.size(), 2u);
  EXPECT_EQ(below.second.size(), 3u);
  for (const Edit& e : below.second) EXPECT_NE(e.node, node(4));

  auto file_only = pick({"src/new/f"});  // the new directory above comes along
  EXPECT_EQ(file_only.first, c.tree_ops);
  EXPECT_EQ(file_only.second.size(), 2u);

  EXPECT_EQ(pick({"src/a"}).second.size(), 0u);
  EXPECT_EQ(pick({"srcx"}).second, std::vector<Edit>{c.edits[3]});
  EXPECT_TRUE(pick({"nothing"}).first.empty());
}

TEST(SnapshotHunks, SelectByIndexTakesWhatItNeeds) {
  const Change c = wc_change();
  auto pick = [&](std::vector<std::uint32_t> idx) { return snapshot::select_hunks(c, idx); };

  // The second insert into the new file alone: its anchor's insert, the file and its directory.
  auto second = pick({3});
  EXPECT_EQ(second.first, c.tree_ops);
  EXPECT_EQ(second.second, (std::vector<Edit>{c.edits[0], c.edits[1]}));

  // The file's create op takes every edit of the file.
  auto create = pick({1});
  EXPECT_EQ(create.first, c.tree_ops);
  EXPECT_EQ(create.second.size(), 2u);

  // Unknown indices select nothing.
  auto none = pick({6, 99});
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(none.second.empty());
  EXPECT_EQ(pick({5, 6}).second, std::vector<Edit>{c.edits[3]});
}

TEST(SnapshotHunks, RenumbersTheKeptLines) {
  // Two independent inserts into an existing file; the third is anchored on the second's line.
  Change c = mk_change({}, {},
                       {Edit::insert(node(2), Vertex::start(), Vertex::at(change(1), 0), text("x\ny\n")),
                        Edit::insert(node(2), Vertex::at(change(1), 0), Vertex::end(), text("z\n")),
                        Edit::insert(node(2), Vertex::at(kSelf, 2), Vertex::end(), text("w\n"))});
  auto second = snapshot::select_hunks(c, std::vector<std::uint32_t>{1});
  ASSERT_EQ(second.second.size(), 1u);
  EXPECT_EQ(second.second[0], c.edits[1]);
  auto third = snapshot::select_hunks(c, std::vector<std::uint32_t>{2});
  ASSERT_EQ(third.second.size(), 2u);  // with the insert it is anchored on
  EXPECT_EQ(third.second[1].after, Vertex::at(kSelf, 0));  // z is now the node's line 0

  std::vector<snapshot::Hunk> listed{{"p", "", 0}, {"q", "", 1}, {"r", "", 7}};
  EXPECT_EQ(snapshot::selected_hunk_nodes(listed, c, std::vector<std::uint32_t>{1, 7}), std::set<NodeId>{node(2)});
}

}  // namespace
}  // namespace vek
