// The history edits end to end: amend, amend --into, abandon and describe -m on the built
// `vek`, with their lines, refusals, recorded operations, and undo back to the exact view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "tests/e2e/rewrite_fixture.hpp"

namespace vek::e2e {
namespace {

std::string summary_re(const std::string& word, const std::string& rest) {
  return "\\* " + word + " [0-9a-f]{8} #[0-9a-f]{12}  " + rest + "\n";
}

TEST_F(RewriteCommands, AmendTheHead) {
  put("a.txt", "one\n");
  const Hash first = commit("first");
  const ChangeId id = change(first).change_id;

  // Edits of the working copy join the head; it keeps its ChangeId and message.
  put("a.txt", "one\ntwo\n");
  put("b.txt", "bee\n");
  View before = settled_view();
  auto r = vek({"amend"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(summary_re("Amended", "first")))) << r.out;
  std::vector<Hash> now = heads();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first);
  EXPECT_EQ(change(now[0]).change_id, id);
  EXPECT_EQ(change(now[0]).message, "first");
  EXPECT_EQ(head_text("a.txt"), "one\ntwo\n");
  EXPECT_EQ(head_text("b.txt"), "bee\n");
  EXPECT_EQ(op_commands().front(), "vek amend " + id.to_hex_prefix(8));
  expect_clean();
  expect_undo_to(before);
  EXPECT_EQ(heads(), std::vector<Hash>{first});

  // A message alone, trailing blanks cut and leading ones kept, on a clean working copy.
  vek({"amend"});
  before = settled_view();
  const Hash amended = heads().front();
  r = vek({"amend", "-m", "  reworded  \n"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(summary_re("Amended", "  reworded")))) << r.out;
  const Change reworded = change(heads().front());
  EXPECT_EQ(reworded.message, "  reworded");
  EXPECT_EQ(reworded.edits, change(amended).edits);
  expect_clean();
  expect_undo_to(before);
}

TEST_F(RewriteCommands, AmendRefusals) {
  // Nothing committed yet: the working copy sits on no head.
  auto r = vek({"amend", "-m", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: the working copy sits on 0 heads; check out the single change to amend\n");

  put("a.txt", "1\n");
  const Hash first = commit("first");
  put("a.txt", "1\n2\n");
  commit("second");
  put("b.txt", "independent\n");
  const Hash third = commit("third");  // depends on nothing: the bookmark has two heads
  ASSERT_EQ(heads().size(), 2u);
  const std::size_t ops = op_commands().size();
  // The refusal names the way that works: amending into the change this workspace committed last.
  const std::string two = "error: the working copy sits on 2 heads; check out the single change to amend, or name it: "
                          "`vek amend --into " +
                          change(third).change_id.to_hex_prefix(8) +
                          "` amends the change this workspace committed last\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } two_heads[] = {
      {{"amend"}, two},
      {{"amend", "-m", "m"}, two},
  };
  for (const auto& c : two_heads) {
    r = vek(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(op_commands().size(), ops) << "a refusal recorded something";
  // The way it names works.
  put("b.txt", "independent\nmore\n");
  r = vek({"amend", "--into", change(third).change_id.to_hex_prefix(8)});
  EXPECT_EQ(r.code, 0) << r.err;

  // On a change that is no head.
  r = vek({"checkout", "#" + first.to_hex()});
  ASSERT_EQ(r.code, 0) << r.err;
  r = vek({"amend", "-m", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: change #" + first.to_hex_prefix(12) +
                       " is not a head of main; amend works on heads only (describe, split, and abandon work "
                       "anywhere)\n");
}

TEST_F(RewriteCommands, AmendCleanOrEmpty) {
  put("a.txt", "1\n");
  commit("first");
  auto r = vek({"amend"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: nothing to amend: the working copy is clean and no new message was given\n");
  // Undoing the head's only edit would leave it empty.
  std::filesystem::remove(wc + "/a.txt");
  r = vek({"amend"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: amending would leave the change empty; use `vek abandon` to drop it\n");
}

TEST_F(RewriteCommands, AmendInSparseWorkspaceKeepsUnmaterializedEdits) {
  put("in/a.txt", "a\n");
  put("out/b.txt", "b\n");
  commit("first");
  put("out/b.txt", "b\nb2\n");
  const Hash second = commit("second");
  auto r = vek({"sparse", "in"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_FALSE(exists("out/b.txt"));
  put("in/a.txt", "a\na2\n");
  r = vek({"amend"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<Hash> now = heads();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(change(now[0]).change_id, change(second).change_id);
  // The head's own edit to the file outside the filter is still there, beside the new one.
  EXPECT_EQ(head_text("out/b.txt"), "b\nb2\n");
  EXPECT_EQ(head_text("in/a.txt"), "a\na2\n");
}

TEST_F(RewriteCommands, AmendIntoAnEarlierChange) {
  put("a.txt", "1\n2\n3\n");
  const Hash first = commit("first");
  put("a.txt", "1\n2\n3\nfour\n");
  const Hash second = commit("second");
  put("a.txt", "1\n2\n3\nfour\nfive\n");
  const Hash third = commit("third");
  const ChangeId id1 = change(first).change_id, id2 = change(second).change_id, id3 = change(third).change_id;

  // A line of the first change edited in the working copy moves into the first change.
  put("a.txt", "one\n2\n3\nfour\nfive\n");
  const View before = settled_view();
  auto r = vek({"amend", "--into", "#" + first.to_hex()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(summary_re("Amended", "first")))) << r.out;
  const std::vector<Hash> now = heads();
  ASSERT_EQ(now.size(), 1u);
  const Change top = change(now[0]);
  EXPECT_EQ(top.change_id, id3);
  EXPECT_NE(now[0], third);
  // Every change above the target is a new version with its ChangeId, on the new versions.
  std::vector<ChangeId> want = {id1, id2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dep_ids(top), want);
  for (const Hash& d : top.deps) {
    EXPECT_NE(d, first);
    EXPECT_NE(d, second);
    if (change(d).change_id == id2) {
      EXPECT_EQ(dep_ids(change(d)), std::vector<ChangeId>{id1});
      EXPECT_NE(change(d).deps, std::vector<Hash>{first});
    }
  }
  const std::vector<std::string> ops = op_commands();
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[0], "vek amend (working copy)");
  EXPECT_EQ(ops[1], "vek amend --into " + id1.to_hex_prefix(8));
  EXPECT_EQ(head_text("a.txt"), "one\n2\n3\nfour\nfive\n");
  expect_clean();
  expect_undo_to(before);
}

TEST_F(RewriteCommands, AmendIntoFromAnOlderCheckoutStaysOnIt) {
  put("a.txt", "1\n2\n");
  const Hash first = commit("first");
  put("a.txt", "1\n2\nsecond\n");
  const Hash second = commit("second");
  put("a.txt", "1\n2\nsecond\nthird\n");
  commit("third");
  auto r = vek({"checkout", "#" + second.to_hex()});
  ASSERT_EQ(r.code, 0) << r.err;
  put("a.txt", "one\n2\nsecond\n");
  r = vek({"amend", "--into", "#" + first.to_hex()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The working copy sits on the new version of what it sat on, not on the bookmark's head:
  // the files on disk are exactly that state, so nothing shows as an edit undoing "third".
  auto w = open().working_copy_change();
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->second.deps.size(), 1u);
  EXPECT_EQ(change(w->second.deps[0]).change_id, change(second).change_id);
  expect_clean();
  EXPECT_EQ(read("a.txt"), "one\n2\nsecond\n");
}

TEST_F(RewriteCommands, AmendIntoRefusesWhatCameLater) {
  put("a.txt", "1\n2\n");
  const Hash first = commit("first");
  put("a.txt", "1\n2\nlater\n");
  commit("second");
  struct Case {
    const char* what;
    std::string path, text;
    std::string phrase;
  } cases[] = {
      {"a line the later change wrote", "a.txt", "1\n2\nLATER\n", "an edited line in a.txt"},
      {"a file in a new directory", "d/x.txt", "x\n", "the parent directory"},
  };
  const std::size_t ops_before = op_commands().size();
  for (const auto& c : cases) {
    put(c.path, c.text);
    auto r = vek({"amend", "--into", "#" + first.to_hex()});
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.err, "error: " + c.phrase + " was introduced after change #" + first.to_hex_prefix(12) +
                         "; amend into a later change instead\n")
        << c.what;
    vek({"discard", c.path});
    if (c.path != "a.txt") std::filesystem::remove_all(wc + "/d");
  }
  // Only snapshots were recorded.
  for (const auto& cmd : op_commands())
    EXPECT_TRUE(cmd == "vek init" || cmd.starts_with("vek commit") || cmd.ends_with(" (snapshot)")) << cmd;
  EXPECT_GE(op_commands().size(), ops_before);
  // A new file in a directory the target already has passes the check.
  put("b.txt", "bee\n");
  auto r = vek({"amend", "--into", "#" + first.to_hex()});
  EXPECT_EQ(r.code, 0) << r.err;
  r = vek({"amend", "--into", "@", "-m", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: that is the working copy; commit it instead\n");
}

TEST_F(RewriteCommands, AbandonAChangeInTheMiddle) {
  put("a.txt", "1\n2\n");
  const Hash first = commit("first");
  put("a.txt", "1\nx\ny\n2\n");
  const Hash second = commit("second");
  put("a.txt", "1\nx\nz\n2\n");  // deletes y, writes z after x: both lines of the second change
  const Hash third = commit("third");
  const ChangeId id2 = change(second).change_id, id3 = change(third).change_id;

  const View before = settled_view();
  auto r = vek({"abandon", "#" + second.to_hex()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Abandoned " + id2.to_hex_prefix(8) + " #" + second.to_hex_prefix(12) +
                       "  its content remains on disk as uncommitted work if the working copy sat on it\n");
  const std::string label = third.to_hex_prefix(12);
  // z is anchored on x and on the deleted y, both lines of the dropped change.
  EXPECT_EQ(r.err, "  i change " + label + ": 1 deletion(s) of lines that vanished were dropped\n" +
                       "  i change " + label +
                       ": an anchor line of the removed change vanished; re-anchored to its neighbours\n" +
                       "  i change " + label +
                       ": an anchor line of the removed change vanished; re-anchored to its neighbours\n");
  const std::vector<Hash> now = heads();
  ASSERT_EQ(now.size(), 1u);
  const Change top = change(now[0]);
  EXPECT_EQ(top.change_id, id3);
  EXPECT_EQ(top.deps, std::vector<Hash>{first});
  EXPECT_EQ(head_text("a.txt"), "1\nz\n2\n");
  EXPECT_EQ(op_commands().front(), "vek abandon " + id2.to_hex_prefix(8));
  expect_undo_to(before);

  // The working copy itself, and a head, whose dependencies take its place without notes.
  r = vek({"abandon", "@"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: that is the working copy; commit it instead\n");
  r = vek({"abandon", "#" + third.to_hex()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(heads(), std::vector<Hash>{second});
}

TEST_F(RewriteCommands, DescribeAnyChange) {
  put("a.txt", "1\n");
  const Hash first = commit("first");
  put("a.txt", "1\n2\n");
  const Hash second = commit("second");
  const Change old2 = change(second);

  View before = settled_view();
  auto r = vek({"describe", "#" + first.to_hex(), "-m", "the first\n"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(summary_re("Described", "the first")))) << r.out;
  const Change top = change(heads().front());
  EXPECT_EQ(top.change_id, old2.change_id);
  EXPECT_EQ(top.message, old2.message);
  EXPECT_EQ(top.hlc, old2.hlc);
  EXPECT_EQ(top.edits.size(), old2.edits.size());
  ASSERT_EQ(top.deps.size(), 1u);
  EXPECT_EQ(change(top.deps[0]).message, "the first");
  EXPECT_EQ(op_commands().front(),
            "vek describe " + change(first).change_id.to_hex_prefix(8) + " -m the first\n");
  expect_undo_to(before);

  // The same message (trailing white space aside) changes nothing and records nothing.
  const std::size_t ops = op_commands().size();
  r = vek({"describe", "#" + second.to_hex(), "-m", "second \n"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(heads(), std::vector<Hash>{second});
  EXPECT_EQ(op_commands().size(), ops);
  r = vek({"describe", "#" + second.to_hex(), "-m", " \n\t"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: a message is required\n");
  // Without CHANGE: the head under the working copy.
  r = vek({"describe", "-m", "renamed"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(change(heads().front()).message, "renamed");
}

TEST_F(RewriteCommands, DescribeWithoutChangeTakesTheNewestHead) {
  put("a.txt", "a\n");
  const Hash older = commit("older");
  put("b.txt", "b\n");
  const Hash newer = commit("newer");  // touches nothing of "older": a second head
  ASSERT_EQ(heads().size(), 2u);
  const Change n = change(newer);
  auto r = vek({"describe", "-m", "newest"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string defaulting = "Defaulting to " + n.change_id.to_hex_prefix(8) + " #" + newer.to_hex_prefix(12) +
                                 " (most recent of the 2 heads under the working copy)\n";
  ASSERT_TRUE(r.out.starts_with(defaulting)) << r.out;
  EXPECT_TRUE(std::regex_match(r.out.substr(defaulting.size()), std::regex(summary_re("Described", "newest"))))
      << r.out;
  bool found_older = false;
  for (const Hash& h : heads()) {
    if (h == older) found_older = true;
    else EXPECT_EQ(change(h).message, "newest");
  }
  EXPECT_TRUE(found_older);
}

}  // namespace
}  // namespace vek::e2e
