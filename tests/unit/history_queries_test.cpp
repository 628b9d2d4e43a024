/*
 * Checks what the history queries answer, namely path log, line log, blame, file content and the
 * states behind a diff, over small histories whose every hash is known. A test stores changes with
 * put, each naming its deps by the hashes of earlier ones, then calls set_heads so that the
 * recorded view leads to them; queries that take heads are handed them directly. Listings are
 * compared as hashes with the newest change first, and refusals by their exact text, so rewording
 * an error in the queries breaks tests here.
 */
#include <gtest/gtest.h>

#include "core/ops/history/blame.hpp"
#include "core/state/materialize.hpp"
#include "tests/unit/history_repo_fixture.hpp"
#include "core/ops/history/history_entry.hpp"
#include "core/ops/history/history.hpp"

namespace vek::testing {
namespace {

using PathLog = HistoryRepoTest;
using LineLog = HistoryRepoTest;
using Contents = HistoryRepoTest;

// A failed result is reported without stopping the test and yields an empty list. The error text
// is read only when the expectation fails, since the streamed part of the macro runs only then.
std::vector<Hash> hashes(const Result<std::vector<HistoryEntry>>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  std::vector<Hash> out;
  if (r)
    for (const auto& e : *r) out.push_back(e.hash);
  return out;
}

// Success becomes "ok", so a query that should have refused shows up as a plain text mismatch.
std::string error_of(const Result<std::vector<HistoryEntry>>& r) { return r ? "ok" : r.error().to_string(); }

// Inserted lines are later named by the change that holds the edit and their index from 0 within
// it: after c1 inserts "1\n2\n", Vertex::at(c1, 1) is the line "2".
Edit insert_after(NodeId n, Vertex after, Vertex before, std::string_view s) {
  return Edit::insert(n, after, before, lines_of(s));
}

// The log is tied to the node and not to its name. The rename c3 counts as touching it, and c1 is
// still found although it knew the file as a.txt, while c2 is left out because it names only b.
TEST_F(PathLog, FollowsTheNodeAcrossARename) {
  const NodeId a = node_n(1), b = node_n(2);
  Hash c1 = put({}, {create_file(a, "a.txt")}, {insert_after(a, Vertex::start(), Vertex::end(), "1\n2\n")}, "add a");
  Hash c2 = put({c1}, {create_file(b, "b.txt")}, {insert_after(b, Vertex::start(), Vertex::end(), "b\n")}, "add b");
  // OpId{c1, 0} names the first tree op of c1, the one that created a; a move has to say which
  // placement it replaces.
  Hash c3 = put({c2}, {TreeOp::move(a, OpId{c1, 0}, NodeId{}, "c.txt")}, {}, "rename a");
  Hash c4 = put({c3}, {}, {insert_after(a, Vertex::at(c1, 1), Vertex::end(), "3\n")}, "edit c");
  Hash wc = set_heads({c4});
  EXPECT_EQ(hashes(history::log(repo(), "c.txt")), (std::vector<Hash>{c4, c3, c1}));
  EXPECT_EQ(hashes(history::log(repo(), "b.txt")), (std::vector<Hash>{c2}));
  // Only the current name finds the node: the old one is refused after the rename, and so is "c",
  // a mere prefix of c.txt.
  EXPECT_EQ(error_of(history::log(repo(), "a.txt")), "a.txt is not tracked");
  EXPECT_EQ(error_of(history::log(repo(), "c")), "c is not tracked");

  // Uncommitted edits of the working copy count: its change touches the node too.
  wc = set_heads({c4}, std::nullopt, {}, {insert_after(a, Vertex::at(c4, 0), Vertex::end(), "4\n")});
  auto with_wc = history::log(repo(), "c.txt");
  EXPECT_EQ(hashes(with_wc), (std::vector<Hash>{wc, c4, c3, c1}));
  EXPECT_TRUE(with_wc->front().working_copy);
}

// The working copy stands on c1, where d.txt does not exist yet, so the path can only be found
// through the bookmark's head c2.
TEST_F(PathLog, FindsAPathOnlyTheBookmarkHolds) {
  const NodeId a = node_n(1), d = node_n(4);
  Hash c1 = put({}, {create_file(a, "a.txt")}, {insert_after(a, Vertex::start(), Vertex::end(), "1\n")}, "add a");
  Hash c2 = put({c1}, {create_file(d, "d.txt")}, {insert_after(d, Vertex::start(), Vertex::end(), "d\n")}, "add d");
  set_heads({c2}, std::vector<Hash>{c1});  // committed from elsewhere after this checkout
  EXPECT_EQ(hashes(history::log(repo(), "d.txt")), (std::vector<Hash>{c2}));
}

// With no working copy to start from, the heads are passed in. The change is built by hand because
// put writes to the fixture's own repository, not to this bare one.
TEST_F(PathLog, BareRepositoriesSearchTheBookmarksState) {
  auto bare = repo::init_bare(dir / "bare");
  ASSERT_TRUE(bare.has_value());
  const NodeId a = node_n(1);
  Change c;
  c.change_id = ChangeId::random();
  c.tree_ops = {create_file(a, "a.txt")};
  c.edits = {insert_after(a, Vertex::start(), Vertex::end(), "x\n")};
  Hash h = *bare->store.put_change(c);
  EXPECT_EQ(hashes(history::bookmark_log(*bare, "a.txt", {h})), std::vector<Hash>{h});
  EXPECT_EQ(error_of(history::bookmark_log(*bare, "b.txt", {h})), "b.txt is not in that state");
}

class LineLogHistory : public HistoryRepoTest {
 protected:
  const NodeId f = node_n(7);
  Hash c1, c2, c3;
  void SetUp() override {
    HistoryRepoTest::SetUp();
    c1 = put({}, {create_file(f, "f.txt")}, {insert_after(f, Vertex::start(), Vertex::end(), "1\n2\n3\n4\n5\n")}, "five");
    // Ranges are half open: from 2 up to but not including 3 removes the one line "3".
    c2 = put({c1}, {}, {Edit::remove(f, {AtomRange{c1, 2, 3}})}, "drop 3");
    c3 = put({c2}, {},
             {Edit::remove(f, {AtomRange{c1, 0, 1}}), insert_after(f, Vertex::start(), Vertex::at(c1, 1), "one\n")},
             "reword 1");
    set_heads({c3});
  }
};

TEST_F(LineLogHistory, RangesFindWritersAndDeletersBetweenTheEnds) {
  EXPECT_EQ(hashes(history::line_log(repo(), {c3}, "f.txt", 1, 1)), std::vector<Hash>{c3});
  // Lines 2 and 3 are "2" and "4"; the "3" deleted between them brings its deleter in.
  EXPECT_EQ(hashes(history::line_log(repo(), {c3}, "f.txt", 2, 3)), (std::vector<Hash>{c2, c1}));
  EXPECT_EQ(hashes(history::line_log(repo(), {c3}, "f.txt", 4, 4)), std::vector<Hash>{c1});
  // Seen from c1 the file still has five lines, and the later deletions by c2 and c3 play no part.
  EXPECT_EQ(hashes(history::line_log(repo(), {c1}, "f.txt", 1, 5)), std::vector<Hash>{c1});
  auto entries = history::line_log(repo(), {c3}, "f.txt", 1, 4);
  ASSERT_TRUE(entries.has_value());
  for (const auto& e : *entries) EXPECT_FALSE(e.working_copy);
}

TEST_F(LineLogHistory, Refusals) {
  struct Case {
    std::uint64_t first, last;
    std::string path, message;
  } cases[] = {
      {0, 1, "f.txt", "lines 0,1: expected FIRST,LAST from 1 with FIRST \u2264 LAST"},
      {3, 2, "f.txt", "lines 3,2: expected FIRST,LAST from 1 with FIRST \u2264 LAST"},
      {1, 5, "f.txt", "f.txt has 4 lines; asked for 1,5"},
      {1, 1, "g.txt", "g.txt is not in that state"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(history::line_log(repo(), {c3}, c.path, c.first, c.last)), c.message)
        << c.first << "," << c.last;
}

TEST_F(LineLog, EmptyAndOpaqueFilesHaveNoLines) {
  const NodeId e = node_n(1), o = node_n(2);
  auto blob = repo().store_blob(as_bytes("\x01\x02"));
  ASSERT_TRUE(blob.has_value());
  // The content of bin is set by replacing a whole blob and not by inserting lines, so the line
  // log counts 0 lines for it, as for the file that never got an edit.
  Hash c1 = put({},
                {create_file(e, "empty"), TreeOp::create(o, NodeKind::File, Mode{false, true}, NodeId{}, "bin")},
                {Edit::replace(o, std::nullopt, *blob)}, "files");
  set_heads({c1});
  EXPECT_EQ(error_of(history::line_log(repo(), {c1}, "empty", 1, 1)), "empty has 0 lines; asked for 1,1");
  EXPECT_EQ(error_of(history::line_log(repo(), {c1}, "bin", 1, 1)), "bin has 0 lines; asked for 1,1");
}

// The "error: " prefix lets one string comparison cover both the content and the refusal, and
// keeps a failure apart from an empty file.
std::string bytes_text(const Result<Bytes>& r) {
  if (!r) return "error: " + r.error().to_string();
  return std::string(r->begin(), r->end());
}

TEST_F(LineLogHistory, FileContentAndBlame) {
  EXPECT_EQ(bytes_text(history::file_content(repo(), "f.txt", std::vector<Hash>{c3})), "one\n2\n4\n5\n");
  EXPECT_EQ(bytes_text(history::file_content(repo(), "f.txt", std::vector<Hash>{c1})), "1\n2\n3\n4\n5\n");
  // Without heads: the working copy's base.
  EXPECT_EQ(bytes_text(history::file_content(repo(), "f.txt", std::nullopt)), "one\n2\n4\n5\n");
  EXPECT_EQ(bytes_text(history::file_content(repo(), "nope", std::nullopt)), "error: nope is not in that state");

  auto blame = history::blame(repo(), "f.txt");
  ASSERT_TRUE(blame.has_value()) << blame.error().to_string();
  ASSERT_EQ(blame->size(), 4u);
  const BlameLine& first = (*blame)[0];
  EXPECT_EQ(first.line, 1u);
  EXPECT_EQ(std::string(first.text.begin(), first.text.end()), "one\n");
  EXPECT_EQ(first.hash, c3);
  // The index is the line's place in the change that inserted it, not in the file: "one" is index
  // 0 of c3, and the third line, "4", is index 3 of c1.
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.author, "unknown");
  EXPECT_NE(first.when_ms, 0u);
  EXPECT_EQ((*blame)[2].hash, c1);
  EXPECT_EQ((*blame)[2].index, 3u);
  EXPECT_EQ((*blame)[3].line, 4u);
  EXPECT_EQ(history::blame(repo(), "g.txt").error().to_string(), "g.txt is not in the working copy's base state");
}

// The first change is stored directly because put has no way to set an author key. The second has
// no key, so its label comes from the message trailer.
TEST_F(Contents, BlameLabelsAuthorsByIdentityKeyOrGitTrailer) {
  const NodeId f = node_n(1);
  KeyId key = Hash::from_hex(std::string(64, 'b')).value();
  Change c;
  c.change_id = ChangeId::random();
  c.author = key;
  c.tree_ops = {create_file(f, "f")};
  c.edits = {insert_after(f, Vertex::start(), Vertex::end(), "a\r\n")};
  Hash c1 = *repo().store.put_change(c);
  Hash c2 = put({c1}, {}, {insert_after(f, Vertex::at(c1, 0), Vertex::end(), "b\n")},
                "imported\n\nGit-Author:  Jane Q Doe <jane@example.com>\r\n");
  set_heads({c2});
  auto blame = history::blame(repo(), "f");
  ASSERT_TRUE(blame.has_value()) << blame.error().to_string();
  ASSERT_EQ(blame->size(), 2u);
  // The label is the first 12 of the key's 64 hex digits.
  EXPECT_EQ((*blame)[0].author, "bbbbbbbbbbbb");  // no identity stored for the key
  EXPECT_EQ(std::string((*blame)[0].text.begin(), (*blame)[0].text.end()), "a\r\n");
  EXPECT_EQ((*blame)[1].author, "Jane Q Doe");

  // The one label log, show and blame give a change without a key.
  const std::pair<std::string_view, std::string_view> labels[] = {
      {"subject\n\nGit-Author: Ada Lovelace <ada@example.org>\n", "Ada Lovelace"},
      {"Git-Author: Ada\r\n", "Ada"},
      {"Git-Author: \u3000Ada\u00a0<a@b>", "Ada"},
      {"x\nGit-Author: <a@b>\n", ""},
      {"Git-Author:Jane", "unknown"},
      {"subject", "unknown"},
      {"a\nGit-Author: Ann\nGit-Author: Bob\n", "Ann"},
  };
  // The name ends at "<" and is trimmed, wide and no-break spaces included. An empty name stays
  // empty instead of turning into "unknown", a colon with no space after it is not taken as a
  // trailer, and the first of two trailers wins.
  for (const auto& [message, label] : labels) EXPECT_EQ(history::git_author_label(message), label) << message;
}

TEST_F(Contents, DirectoriesOpaqueAndEmptyFiles) {
  const NodeId d = node_n(1), e = node_n(2), o = node_n(3);
  auto blob = repo().store_blob(as_bytes("binary\0data"));
  ASSERT_TRUE(blob.has_value());
  Hash c1 = put({},
                {TreeOp::create(d, NodeKind::Dir, Mode{}, NodeId{}, "dir"), create_file(e, "empty", d),
                 TreeOp::create(o, NodeKind::File, Mode{false, true}, NodeId{}, "bin")},
                {Edit::replace(o, std::nullopt, *blob)}, "files");
  set_heads({c1});
  EXPECT_EQ(bytes_text(history::file_content(repo(), "dir", std::nullopt)), "error: dir is a directory");
  // An empty file is a success with no bytes, unlike the directory above, which is refused.
  EXPECT_EQ(bytes_text(history::file_content(repo(), "dir/empty", std::nullopt)), "");
  EXPECT_EQ(bytes_text(history::file_content(repo(), "bin", std::nullopt)), "binary");
  // Blame refuses directories and opaque files with the same message, although file_content does
  // return an opaque file's bytes.
  EXPECT_EQ(history::blame(repo(), "dir").error().to_string(), "dir is not a text file");
  EXPECT_EQ(history::blame(repo(), "bin").error().to_string(), "bin is not a text file");
  auto empty = history::blame(repo(), "dir/empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The state is the one before the change, built from its deps: for c2 it holds c1 but not c2, and
// a still reads "a\n". Files the change does not edit are listed as unrendered and their text is
// not produced.
TEST_F(Contents, DiffStatesRenderOnlyTheEditedFiles) {
  const NodeId a = node_n(1), b = node_n(2);
  Hash c1 = put({}, {create_file(a, "a"), create_file(b, "b")},
                {insert_after(a, Vertex::start(), Vertex::end(), "a\n"),
                 insert_after(b, Vertex::start(), Vertex::end(), "b\n")},
                "two files");
  Hash c2 = put({c1}, {}, {insert_after(a, Vertex::at(c1, 0), Vertex::end(), "a2\n")}, "edit a");
  Hash c3 = put({c2}, {TreeOp::move(b, OpId{c1, 1}, NodeId{}, "b2")}, {}, "rename b");
  set_heads({c3});
  auto change = repo().store.load_change(c2);
  ASSERT_TRUE(change.has_value());
  auto states = history::diff_states(repo(), *change);
  ASSERT_TRUE(states.has_value()) << states.error().to_string();
  auto& [state, view] = *states;
  EXPECT_TRUE(state.contains_change(c1));
  EXPECT_FALSE(state.contains_change(c2));
  EXPECT_EQ(view.files.at("a").content.bytes, Bytes(as_bytes("a\n").begin(), as_bytes("a\n").end()));
  EXPECT_EQ(view.unrendered, std::set<std::string>{"b"});

  auto rename = repo().store.load_change(c3);
  auto renamed = history::diff_states(repo(), *rename);
  ASSERT_TRUE(renamed.has_value());
  // A rename carries no edits, so neither file is rendered, and b appears under its old name
  // because the state precedes the move to b2.
  EXPECT_EQ(renamed->second.unrendered, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vek::testing
