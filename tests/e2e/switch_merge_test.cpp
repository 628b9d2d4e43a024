// The built `vek` switching bookmarks, merging them and checking states out: the summary
// lines, the refusals and their exit codes, and a conflict from two bookmarks as a user meets
// and resolves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class SwitchMergeCommands : public E2eRepoTest {
 protected:
  void commit(const std::string& msg) {
    auto r = vek({"commit", "-m", msg});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // "main" and "feature" each change the middle line of a.txt; the working copy is on main.
  void two_bookmarks_editing_one_line() {
  put("a.txt", "first\nline\nlast\n");
  commit("base");
  make_bookmark("feature");
  put("a.txt", "first\nmain says\nlast\n");
  commit("main edit");
  run_ok({"bookmark", "switch", "feature"});
  put("a.txt", "first\nfeature says\nlast\n");
  commit("feature edit");
  run_ok({"bookmark", "switch", "main"});
  }

  // A bookmark on the working copy's base.
  void make_bookmark(const std::string& name) { run_ok({"bookmark", "create", name}); }

  // main: a.txt "main" and m.txt; feature, at the common base: a.txt "base". Both hold b.txt.
  void two_lines() {
    put("a.txt", "base\n");
    put("b.txt", "same\n");
    commit("base");
    make_bookmark("feature");
    put("a.txt", "main\n");
    put("m.txt", "main only\n");
    commit("main work");
  }
};

TEST_F(SwitchMergeCommands, SwitchRefusesDiscardsAndReportsWhatTheTargetLacks) {
  two_lines();
  auto r = vek({"bookmark", "switch", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no bookmark nope\n");

  put("a.txt", "edited\n");
  r = vek({"bookmark", "switch", "feature"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: the working copy has changes (modified a.txt); commit them, take them along with --carry, or "
            "drop them with --discard\n");
  r = vek({"bookmark", "switch", "feature", "--carry"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: feature has other versions of a file you changed (a.txt); commit first, or drop the changes "
            "with --discard\n");
  EXPECT_EQ(read("a.txt"), "edited\n");
  EXPECT_EQ(r.out, "");

  r = vek({"bookmark", "switch", "feature", "--discard"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Switched to feature: 1 file written, 1 removed\n  i feature lacks 1 change that main has\n");
  EXPECT_EQ(read("a.txt"), "base\n");
  EXPECT_FALSE(exists("m.txt"));
  r = vek({"status"});
  EXPECT_EQ(r.out.rfind("On feature - ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("nothing to commit, working copy clean"), std::string::npos) << r.out;

  // Back on main nothing is lacking, so no such line.
  r = vek({"bookmark", "switch", "main"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Switched to main: 2 files written, 0 removed\n");
}

TEST_F(SwitchMergeCommands, SwitchCarriesEditsTheTargetDoesNotTouch) {
  two_lines();
  put("b.txt", "edited\n");
  put("new.txt", "new\n");
  auto r = vek({"bookmark", "switch", "feature", "--carry"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            // The checkout writes and removes the carried paths too, before they are put back.
            "* Switched to feature: 2 files written, 2 removed; carried 2 changed paths\n"
            "  i feature lacks 1 change that main has\n");
  EXPECT_EQ(read("a.txt"), "base\n");
  EXPECT_EQ(read("b.txt"), "edited\n");
  EXPECT_EQ(read("new.txt"), "new\n");
  r = vek({"status"});
  EXPECT_EQ(r.out.rfind("On feature - ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("modified  b.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("added     new.txt"), std::string::npos) << r.out;
}

TEST_F(SwitchMergeCommands, MergeUnitesBookmarksAndSaysWhenThereIsNothingToDo) {
  two_lines();
  auto r = vek({"merge", "main"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: main is the current bookmark\n");
  r = vek({"merge", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no bookmark nope\n");
  r = vek({"merge", "feature"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* main already contains feature\n");

  run_ok({"bookmark", "switch", "feature"});
  put("f.txt", "feature only\n");
  commit("feature work");
  run_ok({"bookmark", "switch", "main"});

  // Uncommitted edits keep the working copy where it is.
  put("b.txt", "uncommitted\n");
  r = vek({"merge", "feature"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Merged feature into main: now 2 heads; run vek checkout to update the working copy\n");
  EXPECT_FALSE(exists("f.txt"));
  run_ok({"discard", "b.txt"});

  r = vek({"checkout"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Working copy on main: 1 file written, 0 removed\n");
  EXPECT_EQ(read("f.txt"), "feature only\n");
  EXPECT_EQ(read("a.txt"), "main\n");
  r = vek({"op", "log"});
  EXPECT_NE(r.out.find("vek checkout main"), std::string::npos) << r.out;
  r = vek({"status"});
  EXPECT_NE(r.out.find(" - 2 heads\n"), std::string::npos) << r.out;
}

TEST_F(SwitchMergeCommands, MergeWithACleanWorkingCopyUpdatesIt) {
  two_lines();
  run_ok({"bookmark", "switch", "feature"});
  put("f.txt", "feature only\n");
  commit("feature work");
  run_ok({"bookmark", "switch", "main"});
  auto r = vek({"merge", "feature"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Merged feature into main: now 2 heads; working copy updated\n");
  EXPECT_EQ(read("f.txt"), "feature only\n");
  EXPECT_EQ(read("m.txt"), "main only\n");
}

TEST_F(SwitchMergeCommands, CheckoutOfNamedChanges) {
  two_lines();
  auto r = vek({"checkout", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no change matches nope\n");

  put("a.txt", "edited\n");
  r = vek({"checkout", "feature"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the working copy has changes (modified a.txt)"), std::string::npos) << r.err;
  r = vek({"checkout", "feature", "feature", "--carry"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: feature feature has other versions of a file you changed (a.txt); commit first, or drop the "
            "changes with --discard\n");

  r = vek({"checkout", "feature", "--discard"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Working copy on feature: 1 file written, 1 removed\n");
  EXPECT_EQ(read("a.txt"), "base\n");
  // The workspace stays on its bookmark: checkout names a state, not a bookmark.
  r = vek({"status"});
  EXPECT_EQ(r.out.rfind("On main - ", 0), 0u) << r.out;

  put("b.txt", "carried\n");
  r = vek({"checkout", "main", "--carry"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Working copy on main: 3 files written, 0 removed; carried 1 changed path\n");
  EXPECT_EQ(read("b.txt"), "carried\n");
  EXPECT_EQ(read("a.txt"), "main\n");
}

TEST_F(SwitchMergeCommands, TwoBookmarksEditingOneLineConflictUntilTheUserResolvesIt) {
  two_bookmarks_editing_one_line();

  auto r = vek({"merge", "feature"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "* Merged feature into main: now 2 heads; working copy updated\n"
            "  ! the result has conflicts; see vek status\n");
  // The markers name each side by its change, sides in the order of the changes' hashes: read
  // each change's id and hash from the log ("* <id>  <message>\n| #<hash> - ...").
  struct Side {
    std::string hash, id, message, line;
  };
  std::vector<Side> sides = {{"", "", "main edit", "main says"}, {"", "", "feature edit", "feature says"}};
  const std::string log = vek({"log"}).out;
  for (Side& side : sides) {
    const auto at = log.find("  " + side.message + "\n| #");
    ASSERT_TRUE(at != std::string::npos && at >= 8) << log;
    side.id = log.substr(at - 8, 8);
    side.hash = log.substr(at + side.message.size() + 5, 12);
  }
  std::sort(sides.begin(), sides.end(), [](const Side& x, const Side& y) { return x.hash < y.hash; });
  EXPECT_EQ(read("a.txt"),
            "first\n"
            "<<<<<<< vek conflict 1 of 1, side 1 of 2: change " + sides[0].id + " \"" + sides[0].message + "\"\n" +
                sides[0].line + "\n" +
                "======= vek conflict 1 of 1, side 2 of 2: change " + sides[1].id + " \"" + sides[1].message + "\"\n" +
                sides[1].line + "\n" +
                ">>>>>>> vek conflict 1 of 1 end\n"
                "last\n");

  r = vek({"status"});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.out.find(" - 2 heads\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  a.txt  ! unresolved\n"), std::string::npos) << r.out;
  r = vek({"resolve"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "unresolved a.txt\n");

  put("a.txt", "first\nboth say\nlast\n");
  r = vek({"resolve"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "resolved   a.txt\nAll conflicts are resolved; `vek commit` will record the resolution.\n");

  r = vek({"commit", "-m", "take both"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The commit records the resolution as such, on top of both sides.
  r = vek({"log", "--json"});
  EXPECT_NE(r.out.find("\"message\":\"take both\",\"kind\":\"resolution\""), std::string::npos) << r.out;
  r = vek({"status"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find(" - 1 head\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nothing to commit, working copy clean"), std::string::npos) << r.out;
  EXPECT_EQ(read("a.txt"), "first\nboth say\nlast\n");
  r = vek({"resolve"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "The working copy's base has no conflicts.\n");
}

// Status's "conflicted" field and its exit code give one answer, as does resolve's: both for a
// working copy on a conflicted base, for one whose files are edited free of markers but not yet
// committed (the base still holds the conflict), and for one whose resolution is committed.
TEST_F(SwitchMergeCommands, ConflictedFieldAndExitCodeAgree) {
  two_bookmarks_editing_one_line();
  run_ok({"merge", "feature"});

  auto expect_conflicted = [&](bool conflicted, const std::string& when) {
    SCOPED_TRACE(when);
    const int code = conflicted ? 2 : 0;
    const std::string field = conflicted ? "\"conflicted\":true" : "\"conflicted\":false";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--json"},
                                                 std::vector<std::string>{"resolve", "--json"}}) {
      auto r = vek(args);
      EXPECT_EQ(r.code, code) << args[0] << ": " << r.out << r.err;
      EXPECT_NE(r.out.find(field), std::string::npos) << args[0] << ": " << r.out;
    }
    EXPECT_EQ(vek({"status"}).code, code);
  };
  expect_conflicted(true, "after the merge");
  put("a.txt", "first\nboth say\nlast\n");
  expect_conflicted(true, "markers edited away, not committed");
  commit("take both");
  expect_conflicted(false, "resolution committed");
}

// A file edited with its markers left in records no edit: commit says why it refuses rather
// than that nothing changed, diff shows the edit against the rendered conflict, hunks says why
// it lists none; and a merge that left conflicts is not called clean.
TEST_F(SwitchMergeCommands, EditsBesideKeptMarkersAreShownAndNotCommitted) {
  two_bookmarks_editing_one_line();
  run_ok({"merge", "feature"});
  auto r = vek({"status"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out.find("nothing to commit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  a.txt  ! unresolved\n"), std::string::npos) << r.out;

  const std::string merged = read("a.txt");
  ASSERT_TRUE(merged.ends_with("last\n")) << merged;
  struct Case {
    std::string name, text, diff;
  } cases[] = {
      {"a line added", merged + "x\n", "+x\n"},
      {"a line replaced", merged.substr(0, merged.size() - 5) + "final\n", "-last\n+final\n"},
  };
  const std::string header = "--- a.txt (conflict markers remain: its edits are recorded once they are gone)\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("a.txt", c.text);
    r = vek({"commit", "-m", "too early"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: a.txt still contains conflict markers\n");
    r = vek({"diff"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, header + c.diff);
    r = vek({"hunks"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "  i a.txt still contains conflict markers: its edits become hunks once they are gone\n");
    r = vek({"status"});
    EXPECT_NE(r.out.find("  a.txt  ! markers remain\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(read("a.txt"), cases[1].text) << "a refused commit changed the file";
}

// Two bookmarks changing the tree from one base, merged: each kind of tree conflict is told by
// path as status and resolve show it, and where the working copy can settle it, the way the
// text names does.
TEST_F(SwitchMergeCommands, TreeConflictsAreToldByPath) {
  using Step = std::function<void(const fs::path&)>;
  auto write = [](const fs::path& root, const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << text;
  };
  struct Case {
    std::string name;
    Step base, feature, main;
    std::string text;
    Step follow;  // the way out the text names; none when it names none
  };
  const std::vector<Case> cases = {
      {"file added on both sides", [&](const fs::path& w) { write(w, "a.txt", "a\n"); },
       [&](const fs::path& w) { write(w, "t.txt", "feature\n"); }, [&](const fs::path& w) { write(w, "t.txt", "main\n"); },
       "t.txt was added on both sides: keep one of t.txt.vek-conflict-1 / -2 as t.txt (or merge them), then commit",
       [](const fs::path& w) {
         fs::rename(w / "t.txt.vek-conflict-1", w / "t.txt");
         fs::remove(w / "t.txt.vek-conflict-2");
       }},
      {"directory added on both sides", [&](const fs::path& w) { write(w, "a.txt", "a\n"); },
       [&](const fs::path& w) { write(w, "d/x.txt", "x\n"); }, [&](const fs::path& w) { write(w, "d/y.txt", "y\n"); },
       "d was added on both sides: keep one of d.vek-conflict-1 / -2 as d (or merge them), then commit",
       [](const fs::path& w) {  // merged: both files in one d
         fs::create_directory(w / "d");
         for (const char* copy : {"d.vek-conflict-1", "d.vek-conflict-2"}) {
           for (const auto& e : fs::directory_iterator(w / copy)) fs::rename(e.path(), w / "d" / e.path().filename());
           fs::remove(w / copy);
         }
       }},
      {"file moved apart", [&](const fs::path& w) { write(w, "m.txt", "moved\n"); },
       [](const fs::path& w) { fs::rename(w / "m.txt", w / "n1.txt"); },
       [](const fs::path& w) { fs::rename(w / "m.txt", w / "n2.txt"); },
       "n1.txt and n2.txt are one file, moved to a different place on each side: rename n1.txt.vek-conflict-1 to "
       "n1.txt or n2.txt.vek-conflict-1 to n2.txt and remove the other, then commit",
       [](const fs::path& w) {
         fs::rename(w / "n1.txt.vek-conflict-1", w / "n1.txt");
         fs::remove(w / "n2.txt.vek-conflict-1");
       }},
      {"file added in a removed directory", [&](const fs::path& w) { write(w, "d/x.txt", "x\n"); },
       [&](const fs::path& w) { write(w, "d/new.txt", "new\n"); }, [](const fs::path& w) { fs::remove_all(w / "d"); },
       "d/new.txt lost its directory d (removed on another side), so it is not in the working copy", nullptr},
      {"modes set apart", [&](const fs::path& w) { write(w, "m.sh", "run\n"); },
       [](const fs::path& w) {
         fs::permissions(w / "m.sh", fs::perms::owner_exec, fs::perm_options::add);
       },
       [&](const fs::path& w) { write(w, "m.sh", std::string("\0\1bin", 5)); },
       "m.sh has a different mode on each side (binary / executable)", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path w = fs::path(dir.path()) / ("case" + std::to_string(n++));
    fs::create_directories(w);
    auto in = [&](const std::vector<std::string>& args) { return vek_in(w.string(), args); };
    auto ok = [&](const std::vector<std::string>& args) {
      auto r = in(args);
      ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err << r.out;
    };
    ok({"init"});
    c.base(w);
    ok({"commit", "-m", "base"});
    ok({"bookmark", "create", "feature"});
    c.main(w);
    ok({"commit", "-m", "on main"});
    ok({"bookmark", "switch", "feature"});
    c.feature(w);
    ok({"commit", "-m", "on feature"});
    ok({"bookmark", "switch", "main"});
    ok({"merge", "feature"});

    auto r = in({"status"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.out.find("\n  ! " + c.text + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("NodeId"), std::string::npos) << r.out;
    r = in({"resolve"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.out.find("tree       " + c.text + "\n"), std::string::npos) << r.out;
    if (!c.follow) continue;
    c.follow(w);
    ok({"commit", "-m", "settled"});
    r = in({"status"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("nothing to commit, working copy clean"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace vek::e2e
