// `vek status` after a few edits to a tree the manifest vouches for: it renders and compares
// only what the scan could not prove clean, and gives the same lines, diff, change and manifest
// as a status that had no manifest to go by and read every file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class StatusFewEdits : public E2eRepoTest {
 protected:
  void age(const std::string& rel) {
    fs::last_write_time(fs::path(wc) / rel, fs::file_time_type::clock::now() - std::chrono::seconds(100));
  }
  void forget_manifest() {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces")) {
      fs::remove(e.path() / "manifest");
      fs::remove(e.path() / "snapshot-record");
    }
  }
  void age_all() {
    for (auto it = fs::recursive_directory_iterator(wc); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".vek") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) age(fs::relative(it->path(), wc).string());
    }
  }
  struct Seen {
    std::string status, diff, change, manifest;
  };
  Seen look() {
    auto status = vek({"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    auto diff = vek({"diff"});
    EXPECT_EQ(diff.code, 0) << diff.err;
    auto change = vek({"show", "@"});
    EXPECT_EQ(change.code, 0) << change.err;
    return {status.out, diff.out, change.out, manifests_without_times(wc)};
  }
};

TEST_F(StatusFewEdits, SameAsAStatusThatReadsEveryFile) {
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 8; ++f)
      put("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
          "file " + std::to_string(d) + " " + std::to_string(f) + "\nsecond line\n");
  put("top.txt", "top\n");
  // A tracked link that an ignore rule added later hides from the walk, recorded with an old
  // time (so not racy).
  fs::create_symlink("f0.txt", fs::path(wc) / "d0/link");
  const struct timespec old_times[2] = {{::time(nullptr) - 100, 0}, {::time(nullptr) - 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (fs::path(wc) / "d0/link").c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
  age_all();
  auto base = vek({"commit", "-m", "base"});
  ASSERT_EQ(base.code, 0) << base.err;
  put("d0/.vekignore", "link\n");
  age("d0/.vekignore");
  auto ignoring = vek({"commit", "-m", "ignore the link"});
  ASSERT_EQ(ignoring.code, 0) << ignoring.err;

  struct Case {
    std::string name;
    std::function<void()> edit;
    std::vector<std::string> shown;  // paths the status must name
    // A file whose mode alone changed keeps its graph key when the scan vouched for its text,
    // and has none when it was read: the manifests differ there, and only there.
    bool same_manifest = true;
  };
  const std::vector<Case> cases = {
      {"one file edited", [&] { put("d1/f1.txt", "file 1 1\nchanged\n"); }, {"d1/f1.txt"}},
      {"new files in a base directory and below it",
       [&] {
         put("d2/new.txt", "new\n");
         put("d2/sub/deep/x.txt", "x\n");
       },
       {"d2/new.txt", "d2/sub/deep/x.txt"}},
      {"a file and a whole directory removed",
       [&] {
         fs::remove(fs::path(wc) / "d3/f2.txt");
         fs::remove_all(fs::path(wc) / "d4");
       },
       {"d3/f2.txt", "d4/f0.txt"}},
      {"an unchanged file made executable",
       [&] { fs::permissions(fs::path(wc) / "d0/f3.txt", fs::perms::owner_exec, fs::perm_options::add); },
       {"d0/f3.txt"},
       false},
      {"a file moved to another directory",
       [&] { fs::rename(fs::path(wc) / "d5/f4.txt", fs::path(wc) / "d0/moved.txt"); },
       {"d0/moved.txt"}},
      // The quick check walks past files before it meets a change; the snapshot's walk takes
      // what it found of them. A file it may have found as recorded, then changed in kind or
      // time, is the snapshot's to see.
      {"a file made a link to another",
       [&] {
         fs::remove(fs::path(wc) / "d2/f6.txt");
         fs::create_symlink("f5.txt", fs::path(wc) / "d2/f6.txt");
       },
       {"d2/f6.txt"}},
      {"a file rewritten with its own bytes beside an edit",
       [&] {
         put("d3/f3.txt", "file 3 3\nsecond line\n");
         put("d5/f5.txt", "file 5 5\nedited\n");
       },
       {"d5/f5.txt"}},
      // Not walked, the link passed unread however it was retargeted.
      {"a tracked link an ignore rule hides, retargeted",
       [&] {
         fs::remove(fs::path(wc) / "d0/link");
         fs::create_symlink("f1.txt", fs::path(wc) / "d0/link");
       },
       {"d0/link"}},
      {"edits, additions and removals together",
       [&] {
         put("top.txt", "top\nmore\n");
         put("d5/f0.txt", "file 5 0\n");
         put("d9/n.txt", "n\n");
         fs::remove(fs::path(wc) / "d1/f7.txt");
       },
       {"top.txt", "d5/f0.txt", "d9/n.txt", "d1/f7.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest vouches for every file before the edit.
    auto clean = vek({"status"});
    ASSERT_EQ(clean.code, 0) << clean.err;
    c.edit();
    const Seen few = look();
    for (const std::string& path : c.shown) EXPECT_NE(few.status.find(path), std::string::npos) << few.status;

    forget_manifest();
    const Seen all = look();
    EXPECT_EQ(all.status, few.status);
    EXPECT_EQ(all.diff, few.diff);
    EXPECT_EQ(all.change, few.change);  // the same change, to its hash
    if (c.same_manifest) {
      EXPECT_EQ(all.manifest, few.manifest);
    }

    auto committed = vek({"commit", "-m", c.name});
    ASSERT_EQ(committed.code, 0) << committed.err;
    age_all();
  }
}

}  // namespace
}  // namespace vek::e2e
