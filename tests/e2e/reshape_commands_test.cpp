// Split, squash and rebase end to end on the built `vek`: their lines, the records they leave,
// their refusals, one recorded operation each, and undo back to the exact earlier view.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "tests/e2e/rewrite_fixture.hpp"

namespace vek::e2e {
namespace {

class ReshapeCommands : public RewriteCommands {
 protected:
  std::string cat_at(const Hash& change, const std::string& path) {
    auto r = vek({"cat", "-r", "#" + change.to_hex(), path});
    return r.code == 0 ? r.out : "<missing>";
  }
  std::string id8(const Hash& h) { return change(h).change_id.to_hex_prefix(8); }
  // Runs a command that must be refused with `err`, and checks that it recorded nothing.
  void expect_refused(const std::vector<std::string>& args, const std::string& err) {
    const View before = view();
    const std::size_t ops = op_commands().size();
    auto r = vek(args);
    EXPECT_EQ(r.code, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, "error: " + err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(op_commands().size(), ops) << "a refusal recorded something";
    EXPECT_EQ(view().bookmarks, before.bookmarks);
  }
  Hash only_head() {
    const std::vector<Hash> h = heads();
    EXPECT_EQ(h.size(), 1u);
    return h.empty() ? Hash{} : h.front();
  }
};

const std::regex kSplitLine("\\* Split into ([0-9a-f]{8}) #([0-9a-f]{12}) and ([0-9a-f]{8}) #([0-9a-f]{12})\n");

TEST_F(ReshapeCommands, SplitAHead) {
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  put("c.txt", "c\n");
  const Hash first = commit("first");
  put("a.txt", "a\na2\n");
  put("b.txt", "b\nb2\n");
  put("c.txt", "c\nc2\n");
  const Hash second = commit("second\n\nbody");
  const Change old = change(second);

  const View before = settled_view();
  auto r = vek({"split", "#" + second.to_hex(), "c.txt", "a.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kSplitLine)) << r.out;
  const std::vector<Hash> now = heads();
  ASSERT_EQ(now.size(), 2u) << "b.txt's edits touch neither part-1 file: both parts are heads";
  Hash part1, part2;
  for (const Hash& h : now) (change(h).change_id == old.change_id ? part2 : part1) = h;
  // The line names the first part, then the second.
  EXPECT_EQ(m[1].str(), id8(part1));
  EXPECT_EQ(m[2].str(), part1.to_hex_prefix(12));
  EXPECT_EQ(m[3].str(), old.change_id.to_hex_prefix(8));
  EXPECT_EQ(m[4].str(), part2.to_hex_prefix(12));

  const Change p1 = change(part1), p2 = change(part2);
  EXPECT_EQ(p1.message, "second (part 1: c.txt, a.txt)");
  EXPECT_NE(p1.change_id, old.change_id);
  EXPECT_EQ(p2.message, old.message);
  EXPECT_EQ(p1.deps, std::vector<Hash>{first});
  EXPECT_EQ(p2.deps, std::vector<Hash>{first});
  EXPECT_EQ(cat_at(part1, "a.txt"), "a\na2\n");
  EXPECT_EQ(cat_at(part1, "b.txt"), "b\n");
  EXPECT_EQ(cat_at(part1, "c.txt"), "c\nc2\n");
  EXPECT_EQ(cat_at(part2, "a.txt"), "a\n");
  EXPECT_EQ(cat_at(part2, "b.txt"), "b\nb2\n");
  // The working copy sits on both parts: its files are that state, so nothing shows as edited.
  expect_clean();
  const std::vector<std::string> ops = op_commands();
  EXPECT_EQ(ops[0], "vek split " + old.change_id.to_hex_prefix(8) + " c.txt a.txt");
  EXPECT_TRUE(ops[1] == "vek status (snapshot)" || ops[1].starts_with("vek commit")) << ops[1];
  expect_undo_to(before);
  EXPECT_EQ(heads(), std::vector<Hash>{second});

  // A working copy on an older change stays there: nothing of the split change is on disk.
  r = vek({"checkout", "#" + first.to_hex()});
  ASSERT_EQ(r.code, 0) << r.err;
  r = vek({"split", "#" + second.to_hex(), "a.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto w = open().working_copy_change();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->second.deps, std::vector<Hash>{first});
  expect_clean();
  EXPECT_EQ(heads().size(), 2u);
}

TEST_F(ReshapeCommands, SplitAnOlderChangeByDirectory) {
  put("keep.txt", "k\n");
  const Hash first = commit("first");
  put("src/x", "x\n");
  put("src/sub/y", "y\n");
  put("srcx/y", "y\n");
  put("keep.txt", "k\nk2\n");
  const Hash second = commit("second");
  put("srcx/y", "y\ny2\n");
  const Hash third = commit("third");
  put("srcx/y", "y\ny2\ny3\n");
  const Hash fourth = commit("fourth");

  const View before = settled_view();
  auto r = vek({"split", "#" + second.to_hex(), "src/"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kSplitLine)) << r.out;
  const Change old2 = change(second);
  const std::vector<Hash> now = heads();
  ASSERT_EQ(now.size(), 2u);
  Hash part1, top;
  for (const Hash& h : now) (change(h).change_id == change(fourth).change_id ? top : part1) = h;
  EXPECT_EQ(change(part1).message, "second (part 1: src/)");
  EXPECT_EQ(change(part1).deps, std::vector<Hash>{first});
  // The directory, the file created inside a new subdirectory, nothing of srcx.
  EXPECT_EQ(cat_at(part1, "src/x"), "x\n");
  EXPECT_EQ(cat_at(part1, "src/sub/y"), "y\n");
  EXPECT_EQ(cat_at(part1, "srcx/y"), "<missing>");
  // The changes above were rewritten onto the second part, which lost the src files.
  auto dep_with = [&](const Hash& of, const ChangeId& id) {
    for (const Hash& d : change(of).deps)
      if (change(d).change_id == id) return d;
    ADD_FAILURE() << "no dependency with that ChangeId";
    return Hash{};
  };
  const Hash third_now = dep_with(top, change(third).change_id);
  EXPECT_NE(third_now, third);
  const Hash part2 = dep_with(third_now, old2.change_id);
  EXPECT_EQ(dep_with(top, old2.change_id), part2);
  EXPECT_EQ(m[4].str(), part2.to_hex_prefix(12));
  EXPECT_EQ(change(part2).change_id, old2.change_id);
  EXPECT_EQ(change(part2).message, "second");
  EXPECT_EQ(cat_at(part2, "src/x"), "<missing>");
  EXPECT_EQ(cat_at(top, "srcx/y"), "y\ny2\ny3\n");
  EXPECT_EQ(cat_at(top, "keep.txt"), "k\nk2\n");
  EXPECT_EQ(op_commands().front(), "vek split " + old2.change_id.to_hex_prefix(8) + " src/");
  expect_clean();
  expect_undo_to(before);
}

TEST_F(ReshapeCommands, SplitRefusals) {
  put("a.txt", "a\n");
  const Hash first = commit("first");
  put("a.txt", "a\na2\n");
  put("b.txt", "b\n");
  const Hash second = commit("second");
  put("c.txt", "c\n");
  const Hash third = commit("third");
  put("c.txt", "c\nc2\n");
  put("b.txt", "b\nb2\n");
  const Hash fourth = commit("fourth");  // a grandchild of second that edits b.txt
  (void)third;
  const std::string h1 = "#" + first.to_hex(), h2 = "#" + second.to_hex(), h4 = "#" + fourth.to_hex();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"split", h2}, "name at least one path to split out"},
      {{"split", h2, "zzz"}, "the named paths are not touched by that change"},
      {{"split", h2, "a.tx"}, "the named paths are not touched by that change"},
      {{"split", h4, "b.txt", "c.txt"}, "everything in that change is under the named paths; nothing would remain"},
      // What depends on a change touches it: every path of it named cannot leave.
      {{"split", h1, "a.txt"},
       "change " + id8(second) + " depends on the split-off paths of " + id8(first) + "; split it first"},
      {{"split", "@", "a.txt"}, "that is the working copy; commit it instead"},
      {{"split", h2, "b.txt"},
       "change " + id8(fourth) + " depends on the split-off paths of " + id8(second) + "; split it first"},
  };
  for (const auto& c : cases) expect_refused(c.args, c.err);
  // The edits to a.txt no change above touches: that split goes through.
  auto r = vek({"split", h2, "a.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(ReshapeCommands, SplittingAllOfAChangeBelowAnotherPointsToAbandon) {
  put("a.txt", "a\n");
  commit("first");
  put("z.txt", "z\n");
  const Hash zed = commit("zed");
  ASSERT_EQ(vek({"bookmark", "create", "side", "--only", "#" + zed.to_hex()}).code, 0);
  put("f.txt", "f\n");
  const Hash f = commit("f");
  // Rebased onto zed, f depends on it without touching it.
  auto r = vek({"rebase", "#" + f.to_hex(), "--onto", "side"});
  ASSERT_EQ(r.code, 0) << r.err;
  expect_refused({"split", "#" + zed.to_hex(), "z.txt"},
                 "everything in that change is under the named paths; use `vek abandon` instead");
}

TEST_F(ReshapeCommands, SquashIntoAnAncestor) {
  put("a.txt", "1\n");
  const Hash first = commit("first");
  put("a.txt", "1\n2\n");
  const Hash second = commit("second");
  put("a.txt", "1\n2\n3\n");
  put("b.txt", "b\n");
  const Hash third = commit("third");
  put("a.txt", "1\n2\nthree\n4\n");  // deletes a line of third and anchors on it
  const Hash fourth = commit("fourth");
  const ChangeId id2 = change(second).change_id, id3 = change(third).change_id;

  const View before = settled_view();
  auto r = vek({"squash", "#" + third.to_hex(), "--into", "#" + second.to_hex()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("\\* Squashed into " + id2.to_hex_prefix(8) +
                                                 " #[0-9a-f]{12}  second\n")))
      << r.out;
  EXPECT_EQ(r.err, "") << "nothing of the folded change was lost";
  const Hash top = only_head();
  EXPECT_EQ(change(top).change_id, change(fourth).change_id);
  // It stands on the new version of the absorbing change and on what it stood on before.
  std::vector<ChangeId> want = {change(first).change_id, id2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dep_ids(change(top)), want);
  Hash absorbed;
  for (const Hash& d : change(top).deps)
    if (change(d).change_id == id2) absorbed = d;
  EXPECT_NE(absorbed, second);
  const Change a = change(absorbed);
  EXPECT_EQ(a.change_id, id2);
  EXPECT_EQ(a.message, "second");
  EXPECT_EQ(a.deps, std::vector<Hash>{first});
  EXPECT_EQ(cat_at(absorbed, "a.txt"), "1\n2\n3\n");
  EXPECT_EQ(cat_at(absorbed, "b.txt"), "b\n");
  EXPECT_EQ(cat_at(top, "a.txt"), "1\n2\nthree\n4\n");
  // No version of the folded change is left in the history.
  auto log = vek({"log"});
  EXPECT_EQ(log.out.find(id3.to_hex_prefix(8)), std::string::npos) << log.out;
  // Both rewrites in one operation: one undo brings back the view before the squash.
  const std::vector<std::string> ops = op_commands();
  EXPECT_EQ(ops[0], "vek squash " + id3.to_hex_prefix(8) + " --into " + id2.to_hex_prefix(8));
  EXPECT_FALSE(ops[1].starts_with("vek squash")) << ops[1];
  expect_clean();
  expect_undo_to(before);
  EXPECT_EQ(heads(), std::vector<Hash>{fourth});
}

TEST_F(ReshapeCommands, SquashASiblingAndRefusals) {
  put("a.txt", "1\n");
  const Hash first = commit("first");
  put("a.txt", "1\n2\n");
  const Hash second = commit("second");
  put("b.txt", "b\n");
  const Hash side = commit("side");  // depends on nothing: beside the others
  put("a.txt", "1\n2\n3\n");
  const Hash third = commit("third");
  const std::string h1 = "#" + first.to_hex(), h2 = "#" + second.to_hex(), h3 = "#" + third.to_hex();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"squash", h2, "--into", h2}, "a change cannot be squashed into itself"},
      {{"squash", "@", "--into", h2}, "that is the working copy; use `vek amend --into`"},
      {{"squash", h2, "--into", "@"}, "cannot squash into the working copy"},
      {{"squash", h3, "--into", h1},
       id8(third) + " depends on " + second.to_hex_prefix(12) + " which #" + first.to_hex_prefix(12) +
           " does not; squash those first or squash into a later change"},
      // Into a change built on it: its edits would be in the result twice.
      {{"squash", h1, "--into", h3},
       "#" + third.to_hex_prefix(12) + " builds on " + id8(first) +
           "; squash a change into one of its dependencies or a change beside it, not into one above it"},
  };
  for (const auto& c : cases) expect_refused(c.args, c.err);

  // A change beside the absorbing one: it leaves, the absorbing change holds both.
  const View before = settled_view();
  auto r = vek({"squash", "#" + side.to_hex(), "--into", h3});
  ASSERT_EQ(r.code, 0) << r.err;
  const Hash top = only_head();
  EXPECT_EQ(change(top).change_id, change(third).change_id);
  EXPECT_EQ(cat_at(top, "b.txt"), "b\n");
  EXPECT_EQ(cat_at(top, "a.txt"), "1\n2\n3\n");
  expect_clean();
  expect_undo_to(before);
}

TEST_F(ReshapeCommands, RebaseAFeatureOntoMain) {
  put("a.txt", "base\n");
  const Hash base = commit("base");
  ASSERT_EQ(vek({"bookmark", "create", "feature"}).code, 0);
  put("a.txt", "base\nmain\n");
  const Hash on_main = commit("on main");
  auto r = vek({"bookmark", "switch", "feature"});
  ASSERT_EQ(r.code, 0) << r.err;
  put("f.txt", "f\n");
  const Hash f1 = commit("f1");
  put("f.txt", "f\nf2\n");
  const Hash f2 = commit("f2");
  const ChangeId idf1 = change(f1).change_id;

  const View before = settled_view();
  r = vek({"rebase", "#" + f1.to_hex(), "--onto", "main", "--onto", "#" + base.to_hex()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("\\* Rebased " + idf1.to_hex_prefix(8) +
                                                 " #[0-9a-f]{12}  now depends on 1 change\n")))
      << r.out;
  // The op names the reduced target heads: main's head, not the base below it. The working
  // copy sat above f1: the operations writing its files follow, marked for undo.
  const std::string rebase_op = "vek rebase " + idf1.to_hex_prefix(8) + " --onto " + on_main.to_hex_prefix(12);
  const std::vector<std::string> ops = op_commands();
  auto rebase_at = std::find(ops.begin(), ops.end(), rebase_op);
  ASSERT_NE(rebase_at, ops.end());
  ASSERT_NE(rebase_at, ops.begin());
  for (auto it = ops.begin(); it != rebase_at; ++it) EXPECT_TRUE(it->starts_with(rebase_op + " (working copy)")) << *it;
  const Hash top = only_head();
  EXPECT_EQ(change(top).change_id, change(f2).change_id);
  ASSERT_EQ(change(top).deps.size(), 1u);
  const Hash rebased = change(top).deps[0];
  EXPECT_EQ(change(rebased).change_id, idf1);
  EXPECT_EQ(change(rebased).message, "f1");
  EXPECT_EQ(change(rebased).deps, std::vector<Hash>{on_main});
  EXPECT_EQ(cat_at(top, "a.txt"), "base\nmain\n");
  EXPECT_EQ(cat_at(top, "f.txt"), "f\nf2\n");
  expect_undo_to(before);

  const std::string hb = "#" + base.to_hex(), h2 = "#" + f2.to_hex();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"rebase", hb, "--onto", "main"}, "#" + base.to_hex_prefix(12) + " is already part of the target state"},
      {{"rebase", h2, "--onto", "main"},
       "the target state lacks dependencies of #" + f2.to_hex_prefix(12) + "; rebase onto a state that has them"},
      {{"rebase", "@", "--onto", "main"}, "that is the working copy; check out the new base instead"},
  };
  for (const auto& c : cases) expect_refused(c.args, c.err);
}

TEST_F(ReshapeCommands, RebaseRefusesEmptyAndConflictedResultsAndKeepsBinaryContent) {
  put("a.txt", "base\nx\n");
  commit("base");
  ASSERT_EQ(vek({"bookmark", "create", "feature"}).code, 0);
  put("a.txt", "base\nM\n");
  commit("on main");
  ASSERT_EQ(vek({"bookmark", "switch", "feature"}).code, 0);
  put("a.txt", "base\n");
  const Hash twin = commit("twin");  // deletes the line main deleted
  expect_refused({"rebase", "#" + twin.to_hex(), "--onto", "main"},
                 "rebasing would leave the change empty; the target already has its effect");
  put("a.txt", "base\nF\n");
  const Hash mine = commit("mine");  // writes where main wrote: the two lines cannot be ordered
  expect_refused({"rebase", "#" + mine.to_hex(), "--onto", "main"},
                 "a.txt would be conflicted, and a rebased change cannot hold a conflict. To resolve it in the "
                 "working copy, merge the target in instead: on the bookmark holding #" +
                     mine.to_hex_prefix(12) +
                     ", run vek merge with the target bookmark, fix the marked files and vek commit");

  // A binary content nobody has stops the rebase rather than leaving the file out of it.
  put("lost.bin", std::string("\0lost", 5));
  const Hash lost = commit("lost");
  std::optional<Hash> blob;
  for (const Edit& e : change(lost).edits)
    if (e.tag == Edit::Tag::Replace) blob = e.new_content;
  ASSERT_TRUE(blob.has_value());
  const std::string hex = blob->to_hex();
  ASSERT_TRUE(std::filesystem::remove(wc + "/.vek/objects/loose/" + hex.substr(0, 2) + "/" + hex.substr(2)));
  const View before = view();
  const std::size_t ops = op_commands().size();
  std::vector<std::string> args = {"rebase", "#" + lost.to_hex(), "--onto", "main"};
  for (const Hash& d : change(lost).deps) args.insert(args.end(), {"--onto", "#" + d.to_hex()});
  auto r = vek(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: lost.bin: its content #" + blob->to_hex_prefix(12) + " cannot be read (")) << r.err;
  EXPECT_TRUE(r.err.ends_with("); nothing was changed\n")) << r.err;
  EXPECT_EQ(op_commands().size(), ops);
  EXPECT_EQ(view().bookmarks, before.bookmarks);

  // A binary file the change adds comes along with its content.
  put("blob.bin", std::string("\0\1\2binary", 9));
  const Hash bin = commit("bin");
  r = vek({"rebase", "#" + bin.to_hex(), "--onto", "main"});
  ASSERT_EQ(r.code, 0) << r.err;
  bool found = false;
  for (const Hash& h : heads())
    if (change(h).change_id == change(bin).change_id) {
      found = true;
      EXPECT_EQ(cat_at(h, "blob.bin"), std::string("\0\1\2binary", 9));
      EXPECT_EQ(cat_at(h, "a.txt"), "base\nM\n");
    }
  EXPECT_TRUE(found);
}

// A name added on both sides would leave the rebased change holding conflict copies
// (z.txt.vek-conflict-1 and -2 as paths of its own): the rebase is refused with what to do, for
// equal and different contents and for a directory, records nothing and writes nothing; undo
// then takes back the last commit as usual, with no copy left on disk.
TEST_F(ReshapeCommands, RebaseRefusesANameAddedOnBothSides) {
  put("a.txt", "base\n");
  commit("base");
  ASSERT_EQ(vek({"bookmark", "create", "feature"}).code, 0);
  struct Case {
    std::string name, path;  // the name added on both sides
    std::map<std::string, std::string> main, feature;
    Hash change{};
  } cases[] = {
      {"a file, equal contents", "z1.txt", {{"z1.txt", "same\n"}}, {{"z1.txt", "same\n"}}},
      {"a file, other contents", "z2.txt", {{"z2.txt", "main\n"}}, {{"z2.txt", "feature\n"}}},
      {"a directory", "d", {{"d/y.txt", "y\n"}}, {{"d/x.txt", "x\n"}}},
  };
  for (auto& c : cases)
    for (const auto& [path, text] : c.main) put(path, text);
  commit("on main");
  ASSERT_EQ(vek({"bookmark", "switch", "feature"}).code, 0);
  for (auto& c : cases) {
    for (const auto& [path, text] : c.feature) put(path, text);
    c.change = commit(c.name);
  }
  const auto files = working_files(wc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused({"rebase", "#" + c.change.to_hex(), "--onto", "main"},
                   c.path + " was added on both sides; a rebased change cannot hold that conflict. To resolve it in "
                   "the working copy, merge the target in instead: on the bookmark holding #" +
                       c.change.to_hex_prefix(12) + ", run vek merge with the target bookmark, keep one of " + c.path +
                       ".vek-conflict-1 / -2 as " + c.path + " (or merge them), then commit");
    EXPECT_EQ(working_files(wc), files);
  }
  auto r = vek({"undo"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("  i undid: vek commit -m \"a directory\"\n")) << r.out;
  for (const auto& [path, text] : working_files(wc)) EXPECT_EQ(path.find(".vek-conflict-"), std::string::npos) << path;
}

TEST_F(ReshapeCommands, ASparseFilterHidesNoEditFromRebaseOrHeadSplit) {
  put("in/a.txt", "a\n");
  put("out/b.txt", "b\n");
  put("out/c.txt", "c\n");
  commit("base");
  ASSERT_EQ(vek({"bookmark", "create", "feature"}).code, 0);
  put("in/m.txt", "m\n");
  commit("on main");
  ASSERT_EQ(vek({"bookmark", "switch", "feature"}).code, 0);
  std::filesystem::remove(wc + "/out/b.txt");
  const Hash drop = commit("drop");
  put("in/a.txt", "a\na2\n");
  std::filesystem::remove(wc + "/out/c.txt");
  const Hash two = commit("two");
  auto r = vek({"sparse", "in"});
  ASSERT_EQ(r.code, 0) << r.err;

  // The head's deletion outside the filter stays in its second part.
  r = vek({"split", "#" + two.to_hex(), "in/a.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  bool second_part = false;
  for (const Hash& h : heads())
    if (change(h).change_id == change(two).change_id) {
      second_part = true;
      EXPECT_EQ(cat_at(h, "out/c.txt"), "<missing>");
      EXPECT_EQ(cat_at(h, "in/a.txt"), "a\n") << "the edit went to the first part";
    }
  EXPECT_TRUE(second_part);

  // The rebased change still deletes the file outside the filter.
  r = vek({"rebase", "#" + drop.to_hex(), "--onto", "main"});
  ASSERT_EQ(r.code, 0) << r.err;
  bool found = false;
  for (const Hash& h : heads())
    if (change(h).change_id == change(drop).change_id) {
      found = true;
      EXPECT_NE(h, drop);
      EXPECT_EQ(cat_at(h, "out/b.txt"), "<missing>");
      EXPECT_EQ(cat_at(h, "in/m.txt"), "m\n");
    }
  EXPECT_TRUE(found);
}

// A rebase whose files the checkout refuses to write records nothing of the rewrite and
// leaves the user's file where it is.
TEST_F(ReshapeCommands, RebaseRefusedByTheWorkingCopyRecordsNothing) {
  put("a.txt", "base\n");
  commit("base");
  ASSERT_EQ(vek({"bookmark", "create", "feature"}).code, 0);
  put("d/x.txt", "x\n");
  commit("on main");
  auto r = vek({"bookmark", "switch", "feature"});
  ASSERT_EQ(r.code, 0) << r.err;
  put(".vekignore", "d\n");
  const Hash feature = commit("ignore d");
  put("d", "mine, ignored\n");  // where main's directory goes
  const View before = settled_view();

  r = vek({"rebase", "#" + feature.to_hex(), "--onto", "main"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: d: an untracked, ignored file stands where the checkout makes a directory; move it away "
                   "or use --discard; nothing was rewritten\n");
  EXPECT_EQ(view().bookmarks, before.bookmarks);
  EXPECT_EQ(view().workspaces, before.workspaces);
  EXPECT_EQ(read("d"), "mine, ignored\n");
  expect_clean();
}

// A rebase under the working copy writes its files: they hold the target's work, the rebased
// change and any uncommitted edit, which is all the working copy still differs by.
class RebaseUnderTheWorkingCopy : public ReshapeCommands, public ::testing::WithParamInterface<bool> {};

TEST_P(RebaseUnderTheWorkingCopy, FilesFollowTheRebasedChange) {
  const bool edited = GetParam();
  put("a.txt", "base\n");
  commit("base");
  ASSERT_EQ(vek({"bookmark", "create", "feature"}).code, 0);
  put("a.txt", "base\nmain\n");
  put("m.txt", "m\n");
  commit("on main");
  auto r = vek({"bookmark", "switch", "feature"});
  ASSERT_EQ(r.code, 0) << r.err;
  put("f.txt", "f\n");
  const Hash feature = commit("feature");
  if (edited) {
    put("f.txt", "f\nmine\n");
    put("u.txt", "u\n");
  }
  const std::string before_status = vek({"status"}).out;
  const View before = view();

  r = vek({"rebase", "#" + feature.to_hex(), "--onto", "main"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read("a.txt"), "base\nmain\n");
  EXPECT_EQ(read("m.txt"), "m\n");
  EXPECT_EQ(read("f.txt"), edited ? "f\nmine\n" : "f\n");
  EXPECT_EQ(exists("u.txt"), edited);
  if (!edited) {
    expect_clean();
  } else {
    r = vek({"status"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Past the heading (whose head count the rebase changes), the edit and nothing else.
    EXPECT_EQ(r.out.substr(r.out.find('\n')), before_status.substr(before_status.find('\n'))) << r.out;
    EXPECT_EQ(r.out.find("a.txt"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("m.txt"), std::string::npos) << r.out;
    const Hash wip = commit("wip");
    EXPECT_EQ(cat_at(wip, "a.txt"), "base\nmain\n");
    EXPECT_EQ(cat_at(wip, "m.txt"), "m\n");
    EXPECT_EQ(cat_at(wip, "f.txt"), "f\nmine\n");
    EXPECT_EQ(cat_at(wip, "u.txt"), "u\n");
    expect_clean();
    ASSERT_EQ(vek({"undo"}).code, 0);
  }
  // Back to before the rebase, the uncommitted edit recorded in the working-copy change.
  const View now = view();
  auto r2 = vek({"undo"});
  ASSERT_EQ(r2.code, 0) << r2.err;
  EXPECT_NE(view().workspaces, now.workspaces);
  EXPECT_EQ(view().bookmarks, before.bookmarks);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutAnEdit, RebaseUnderTheWorkingCopy, ::testing::Bool());

}  // namespace
}  // namespace vek::e2e
