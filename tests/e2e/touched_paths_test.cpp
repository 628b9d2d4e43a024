// Carrying edits, merging and changing the sparse filter record the working copy selectively
// and read only the target's files they compare: what they write, print and record stays what
// recording and rendering the whole tree gives. A carry keeps the working copy's diff exactly
// as it was, whatever kind of edit it carries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class TouchedPaths : public E2eRepoTest {
 protected:
  RunResult in(const std::string& cwd, const std::vector<std::string>& args, bool timed = false) {
    RunOptions opt;
    opt.cwd = cwd;
    opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}};
    if (timed) opt.env.emplace_back("VEK_TIMINGS", "1");
    return run_vek(args, opt);
  }
  void ok(const std::string& cwd, const std::vector<std::string>& args) {
    auto r = in(cwd, args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  static void write(const std::string& cwd, const std::string& rel, const std::string& text) {
    fs::path p = fs::path(cwd) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  // Every entry below the working copy but .vek: a file's content and executable bit, a
  // link's target.
  static std::map<std::string, std::string> listing(const std::string& cwd) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(cwd); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), cwd).generic_string();
      if (rel == ".vek" || rel.starts_with(".vek/")) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink()) {
        out[rel] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        struct stat st;
        ::stat(it->path().c_str(), &st);
        out[rel] = ((st.st_mode & 0100) ? "x " : "  ") + read_file(it->path().string());
      }
    }
    return out;
  }

  // A working copy with "feature" at the base and "main" one change above it, which edits
  // t.txt and adds m.txt; the working copy is on main.
  std::string two_lines(const std::string& name) {
    const std::string cwd = dir.path() + "/" + name;
    fs::create_directories(cwd);
    EXPECT_EQ(in(cwd, {"init"}).code, 0);
    write(cwd, "keep/a.txt", "one\ntwo\nthree\n");
    write(cwd, "keep/b.txt", "bee\n");
    write(cwd, "shared.txt", "shared\n");
    write(cwd, "t.txt", "base t\n");
    ok(cwd, {"commit", "-m", "base"});
    ok(cwd, {"bookmark", "create", "feature"});
    write(cwd, "t.txt", "main t\n");
    write(cwd, "m.txt", "main only\n");
    ok(cwd, {"commit", "-m", "main work"});
    return cwd;
  }
};

// How many snapshots a command took, and how many of them were selective: the phase that
// builds only the graphs of files the scan could not vouch for is reported once per such one.
std::pair<std::size_t, std::size_t> snapshots(const std::string& timings) {
  auto count = [&](std::string_view label) {
    std::size_t n = 0;
    for (auto at = timings.find(label); at != std::string::npos; at = timings.find(label, at + 1)) ++n;
    return n;
  };
  return {count("timing snapshot: load and render base"), count("timing snapshot:   of which building graphs")};
}

void expect_only_selective_snapshots(const std::string& timings) {
  auto [taken, selective] = snapshots(timings);
  EXPECT_GT(taken, 0u) << timings;
  EXPECT_EQ(selective, taken) << timings;
}

// A clean working copy is known clean from the manifest: nothing is recorded anew.
void expect_no_snapshot(const std::string& timings) { EXPECT_EQ(snapshots(timings).first, 0u) << timings; }

TEST_F(TouchedPaths, CarryKeepsEveryKindOfEditAsTheWorkingCopyDiffShowsIt) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> edit;
  };
  const std::vector<Case> cases{
      {"edited text", [](const std::string& c) { write(c, "keep/a.txt", "one\ntwo changed\nthree\nfour\n"); }},
      {"deleted file", [](const std::string& c) { fs::remove(fs::path(c) / "keep/b.txt"); }},
      {"deleted directory", [](const std::string& c) { fs::remove_all(fs::path(c) / "keep"); }},
      {"added file in a new directory", [](const std::string& c) { write(c, "new/dir/n.txt", "new\n"); }},
      {"renamed file", [](const std::string& c) { fs::rename(fs::path(c) / "keep/a.txt", fs::path(c) / "keep/moved.txt"); }},
      {"executable bit", [](const std::string& c) { fs::permissions(fs::path(c) / "shared.txt", fs::perms::owner_exec, fs::perm_options::add); }},
      {"added link", [](const std::string& c) { fs::create_symlink("shared.txt", fs::path(c) / "link"); }},
      {"edit, deletion and addition together",
       [](const std::string& c) {
         write(c, "keep/a.txt", "zero\none\ntwo\nthree\n");
         fs::remove(fs::path(c) / "shared.txt");
         write(c, "keep/c.txt", "sea\n");
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cwd = two_lines("carry" + std::to_string(i++));
    c.edit(cwd);
    const auto diff_before = in(cwd, {"diff"});
    ASSERT_EQ(diff_before.code, 0) << diff_before.err;
    ASSERT_NE(diff_before.out, "");
    // The target's files: the base's t.txt, no m.txt, the edits on top.
    auto expected = listing(cwd);
    expected["t.txt"] = "  base t\n";
    expected.erase("m.txt");

    auto r = in(cwd, {"bookmark", "switch", "feature", "--carry"}, true);
    ASSERT_EQ(r.code, 0) << r.err;
    expect_only_selective_snapshots(r.err);
    // Recorded once before the checkout and once after: the checkout takes what the first
    // found changed, the files being as it left them.
    EXPECT_EQ(snapshots(r.err).first, 2u) << r.err;
    EXPECT_EQ(listing(cwd), expected);
    auto diff_after = in(cwd, {"diff"});
    EXPECT_EQ(diff_after.out, diff_before.out);
    auto status = in(cwd, {"status"});
    EXPECT_EQ(status.out.rfind("On feature - ", 0), 0u) << status.out;

    // And back: main's own files return, the edits still on top.
    r = in(cwd, {"bookmark", "switch", "main", "--carry"});
    ASSERT_EQ(r.code, 0) << r.err;
    expected["t.txt"] = "  main t\n";
    expected["m.txt"] = "  main only\n";
    EXPECT_EQ(listing(cwd), expected);
    EXPECT_EQ(in(cwd, {"diff"}).out, diff_before.out);
  }
}

TEST_F(TouchedPaths, CarryRefusesWhereTheTargetHoldsAnotherVersionAndTouchesNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> edit;
    std::string refused;  // the paths the refusal names
  };
  const std::vector<Case> cases{
      {"edited file the target has otherwise", [](const std::string& c) { write(c, "t.txt", "edited t\n"); }, "a file you changed (t.txt)"},
      {"deleted file the target has otherwise", [](const std::string& c) { fs::remove(fs::path(c) / "t.txt"); }, "a file you changed (t.txt)"},
      {"edited file the target lacks", [](const std::string& c) { write(c, "m.txt", "edited m\n"); }, "a file you changed (m.txt)"},
      {"both, and a free edit",
       [](const std::string& c) {
         write(c, "t.txt", "edited t\n");
         fs::remove(fs::path(c) / "m.txt");
         write(c, "keep/a.txt", "free\n");
       },
       "files you changed (m.txt, t.txt)"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cwd = two_lines("refuse" + std::to_string(i++));
    c.edit(cwd);
    const auto before = listing(cwd);
    auto r = in(cwd, {"bookmark", "switch", "feature", "--carry"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: feature has other versions of " + c.refused +
                         "; commit first, or drop the changes with --discard\n");
    EXPECT_EQ(listing(cwd), before);
  }
}

TEST_F(TouchedPaths, MergeAndSparseRecordOnlyAnEditedWorkingCopy) {
  const std::string cwd = two_lines("merge");
  ok(cwd, {"bookmark", "switch", "feature"});
  write(cwd, "keep/a.txt", "one\ntwo\nthree\nfeature\n");
  ok(cwd, {"commit", "-m", "feature work"});
  ok(cwd, {"bookmark", "switch", "main"});

  // Uncommitted edits keep the working copy where it is; they are recorded selectively.
  write(cwd, "shared.txt", "uncommitted\n");
  auto r = in(cwd, {"sparse", "keep"}, true);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: the working copy has changes; commit them before changing the sparse filter\n"),
            std::string::npos) << r.err;
  expect_only_selective_snapshots(r.err);
  r = in(cwd, {"merge", "feature"}, true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Merged feature into main: now 2 heads; run vek checkout to update the working copy\n");
  expect_only_selective_snapshots(r.err);
  EXPECT_EQ(read_file(cwd + "/keep/a.txt"), "one\ntwo\nthree\n");
  ok(cwd, {"discard", "shared.txt"});
  ok(cwd, {"checkout"});
  EXPECT_EQ(read_file(cwd + "/keep/a.txt"), "one\ntwo\nthree\nfeature\n");

  // A clean working copy follows the merge without being recorded anew.
  ok(cwd, {"bookmark", "switch", "feature"});
  write(cwd, "keep/b.txt", "bee\nfeature\n");
  ok(cwd, {"commit", "-m", "more feature work"});
  ok(cwd, {"bookmark", "switch", "main"});
  r = in(cwd, {"merge", "feature"}, true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Merged feature into main: now 3 heads; working copy updated\n");
  expect_no_snapshot(r.err);
  EXPECT_EQ(read_file(cwd + "/keep/a.txt"), "one\ntwo\nthree\nfeature\n");
  EXPECT_EQ(read_file(cwd + "/keep/b.txt"), "bee\nfeature\n");
  EXPECT_EQ(read_file(cwd + "/t.txt"), "main t\n");

  const auto whole = listing(cwd);
  r = in(cwd, {"sparse", "keep"}, true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Sparse filter set to keep: 0 files written, 3 removed\n");
  expect_no_snapshot(r.err);
  std::map<std::string, std::string> kept;
  for (const auto& [path, content] : whole)
    if (path.starts_with("keep/")) kept.emplace(path, content);
  EXPECT_EQ(listing(cwd), kept);

  r = in(cwd, {"sparse", ""}, true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Sparse filter cleared: 3 files written, 0 removed\n");
  expect_no_snapshot(r.err);
  EXPECT_EQ(listing(cwd), whole);
  r = in(cwd, {"status"});
  EXPECT_NE(r.out.find("nothing to commit, working copy clean"), std::string::npos) << r.out;
}

TEST_F(TouchedPaths, CheckoutRefusedForRecordedEditsLooksAtNothingElse) {
  const std::string cwd = two_lines("refused");
  write(cwd, "keep/a.txt", "edited\n");
  // The status records the edit: the manifest now says the working copy holds uncommitted work.
  ok(cwd, {"status"});
  auto r = in(cwd, {"checkout", "feature"}, true);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: the working copy has changes (modified keep/a.txt); commit them, take them along "
                       "with --carry, or drop them with --discard\n"),
            std::string::npos)
      << r.err;
  // No walk of the files against the manifest, and no target state loaded beside it.
  EXPECT_EQ(r.err.find("timing checkout: check the working copy"), std::string::npos) << r.err;
  expect_only_selective_snapshots(r.err);
  EXPECT_EQ(read_file(cwd + "/keep/a.txt"), "edited\n");
  EXPECT_EQ(read_file(cwd + "/t.txt"), "main t\n");

  // Committed, the checkout goes ahead.
  ok(cwd, {"commit", "-m", "edit"});
  r = in(cwd, {"checkout", "feature"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(cwd + "/keep/a.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(read_file(cwd + "/t.txt"), "base t\n");
}

// A new workspace takes the texts this workspace's files hold as its state has them, and
// starts from its cached state; a file changed since the manifest vouched for it is rendered
// from history instead, so the new workspace always holds exactly the committed files.
TEST_F(TouchedPaths, WorkspaceAddTakesOnlyTextsThisWorkingCopyStillHolds) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;  // done to this workspace's files unrecorded
  };
  const std::vector<Case> cases{
      {"clean", [](const std::string&) {}},
      // Same size and a time the manifest may still vouch for: only the content tells.
      {"edited, same size", [](const std::string& c) { write(c, "keep/a.txt", "ONE\ntwo\nthree\n"); }},
      {"deleted", [](const std::string& c) { fs::remove(fs::path(c) / "keep/b.txt"); }},
      {"made executable", [](const std::string& c) { fs::permissions(fs::path(c) / "shared.txt", fs::perms::owner_exec, fs::perm_options::add); }},
      {"replaced by a link",
       [](const std::string& c) {
         fs::remove(fs::path(c) / "t.txt");
         fs::create_symlink("shared.txt", fs::path(c) / "t.txt");
       }},
      {"a directory replaced by a file",
       [](const std::string& c) {
         fs::remove_all(fs::path(c) / "keep");
         write(c, "keep", "not a directory\n");
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cwd = two_lines("ws" + std::to_string(i));
    ok(cwd, {"status"});
    const auto committed = listing(cwd);
    c.change(cwd);
    const std::string added = dir.path() + "/added" + std::to_string(i++);
    auto r = in(cwd, {"workspace", "add", added}, true);
    ASSERT_EQ(r.code, 0) << r.err;
    // The state comes from the cache, not from replaying every change.
    EXPECT_EQ(r.err.find("timing load: read and add changes"), std::string::npos) << r.err;
    auto files = listing(added);
    files.erase(".vek");
    EXPECT_EQ(files, committed);
    r = in(added, {"status"});
    EXPECT_NE(r.out.find("nothing to commit, working copy clean"), std::string::npos) << r.out;
  }
}

TEST_F(TouchedPaths, WorkspaceAddOfAConflictedStateWritesItsMarkers) {
  const std::string cwd = two_lines("conflicted");
  ok(cwd, {"bookmark", "switch", "feature"});
  write(cwd, "t.txt", "feature t\n");
  ok(cwd, {"commit", "-m", "feature t"});
  ok(cwd, {"bookmark", "switch", "main"});
  auto r = in(cwd, {"merge", "feature"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_NE(r.out.find("the result has conflicts"), std::string::npos) << r.out;
  const std::string added = dir.path() + "/added";
  r = in(cwd, {"workspace", "add", added});
  ASSERT_EQ(r.code, 0) << r.err;
  auto files = listing(added);
  files.erase(".vek");
  EXPECT_EQ(files, listing(cwd));
  EXPECT_NE(read_file(added + "/t.txt").find("feature t"), std::string::npos);
  EXPECT_NE(read_file(added + "/t.txt").find("main t"), std::string::npos);
  r = in(added, {"status"});
  EXPECT_EQ(r.code, in(cwd, {"status"}).code);
  EXPECT_NE(r.out.find("t.txt"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vek::e2e
