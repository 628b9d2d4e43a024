// The built `vek` narrowing the sparse filter and clearing it again: the files and the manifest
// must come back exactly as a working copy that was never narrowed holds them, whether the
// texts come back from where the narrowing set them aside or are rendered again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class SparseRoundTrip : public E2eRepoTest {
 protected:
  // Each case of a table starts from a new, empty repository.
  void start_afresh() {
    stdfs::remove_all(wc);
    stdfs::remove_all(home);
    stdfs::create_directories(wc);
    SetUp();
  }
};

TEST_F(SparseRoundTrip, ClearingGivesBackTheFilesAndManifestOfTheWholeTree) {
  struct Case {
    std::string name;
    bool set_aside_lost;  // the kept texts are gone before the clear: everything is rendered
  };
  for (const Case& c : std::vector<Case>{{"texts set aside", false}, {"texts rendered again", true}}) {
    SCOPED_TRACE(c.name);
    start_afresh();
    put("in/keep.txt", "kept\n");
    put("in/deep/more.txt", "more\n");
    put("out/edited.txt", "one\n");
    put("out/deep/far.txt", "far\n");
    put("top.txt", "top\n");
    run_ok({"commit", "-m", "base"});
    put("out/edited.txt", "one\ntwo\n");
    put("out/new.txt", "new\n");
    run_ok({"commit", "-m", "second"});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // A status first settles the times the commit left racy, as the round trip's own looks do.
    vek({"status"});
    const auto files = working_files(wc);
    const auto manifest = manifests_without_times(wc);
    ASSERT_FALSE(manifest.empty());

    run_ok({"sparse", "in"});
    for (const auto& [path, text] : files) EXPECT_EQ(working_files(wc).contains(path), path.starts_with("in/")) << path;
    if (c.set_aside_lost)
      for (const auto& e : stdfs::directory_iterator(wc + "/.vek/index"))
        if (e.path().filename().string().starts_with("set-aside-")) stdfs::remove_all(e.path());
    run_ok({"sparse", ""});
    EXPECT_EQ(working_files(wc), files);
    EXPECT_EQ(manifests_without_times(wc), manifest);
    auto status = vek({"status"});
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("nothing to commit"), std::string::npos) << status.out;
  }
}

// Files written moments ago are racy: their times cannot vouch for them, so narrowing the
// filter reads them, many at once, before it removes any. An edit that kept the size and the
// time must be found there (the narrowing refused, nothing lost); without one, every file goes
// and clearing the filter gives back the same bytes and manifest.
TEST_F(SparseRoundTrip, NarrowingRightAfterAWriteReadsTheRacyFilesItRemoves) {
  struct Case {
    std::string name;
    bool edit_keeping_size_and_time;
  };
  for (const Case& c : std::vector<Case>{{"unedited", false}, {"edited in the same tick", true}}) {
    SCOPED_TRACE(c.name);
    start_afresh();
    put("in/keep.txt", "kept\n");
    // Enough files for the reads to be shared out, in directories nested and side by side.
    for (int i = 0; i < 80; ++i)
      put("out/" + std::to_string(i % 4) + "/deep/f" + std::to_string(100 + i) + ".txt", "file " + std::to_string(i) + "\n");
    run_ok({"commit", "-m", "base"});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto files = working_files(wc);
    const auto manifest = manifests_without_times(wc);
    if (c.edit_keeping_size_and_time) {
      const std::string edited = wc + "/out/2/deep/f150.txt";
      const auto time = stdfs::last_write_time(edited);
      put("out/2/deep/f150.txt", "FILE 50\n");
      stdfs::last_write_time(edited, time);
    }
    auto narrowed = vek({"sparse", "in"});
    if (c.edit_keeping_size_and_time) {
      EXPECT_NE(narrowed.code, 0) << narrowed.out;
      EXPECT_NE(narrowed.err.find("commit them before changing the sparse filter"), std::string::npos) << narrowed.err;
      auto now = working_files(wc);
      EXPECT_EQ(now.size(), files.size());
      EXPECT_EQ(now["out/2/deep/f150.txt"], "FILE 50\n");
      EXPECT_EQ(vek({"sparse"}).out, "No sparse filter: the whole tree is materialized.\n");
      continue;
    }
    ASSERT_EQ(narrowed.code, 0) << narrowed.err;
    EXPECT_EQ(narrowed.out, "Sparse filter set to in: 0 files written, 80 removed\n");
    EXPECT_EQ(working_files(wc).size(), 1u);
    EXPECT_FALSE(stdfs::exists(wc + "/out")) << "the emptied directories go, nested ones first";
    run_ok({"sparse", ""});
    EXPECT_EQ(working_files(wc), files);
    EXPECT_EQ(manifests_without_times(wc), manifest);
  }
}

// The directories a narrowing empties go, deepest first, up to the first that still holds
// something: an ignored file, or a directory of files the filter keeps.
TEST_F(SparseRoundTrip, NarrowingRemovesExactlyTheDirectoriesItEmpties) {
  put(".vekignore", "*.log\n");
  put("keep/k.txt", "k\n");
  put("out/a/deep/f.txt", "f\n");
  put("out/a/g.txt", "g\n");
  put("out/b/h.txt", "h\n");
  put("mixed/in/i.txt", "i\n");
  put("mixed/gone/deeper/j.txt", "j\n");
  put("held/x/y.txt", "y\n");
  run_ok({"commit", "-m", "tree"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  put("held/x/build.log", "ignored\n");
  const auto files = working_files(wc);
  const auto manifest = manifests_without_times(wc);

  auto narrowed = vek({"sparse", "keep", "mixed/in"});
  ASSERT_EQ(narrowed.code, 0) << narrowed.err;
  EXPECT_EQ(narrowed.out, "Sparse filter set to keep,mixed/in: 0 files written, 6 removed\n");
  struct Expect {
    const char* path;
    bool there;
  };
  for (const Expect& e : std::vector<Expect>{{"out", false},
                                             {"mixed/gone", false},
                                             {"mixed/in/i.txt", true},
                                             {"keep/k.txt", true},
                                             {"held/x/build.log", true},
                                             {"held/x/y.txt", false}})
    EXPECT_EQ(stdfs::exists(wc + "/" + e.path), e.there) << e.path;

  run_ok({"sparse", ""});
  auto back = working_files(wc);
  EXPECT_EQ(back, files);
  EXPECT_EQ(manifests_without_times(wc), manifest);
}

// A filter narrowed by hand hides edits from the snapshot: the files the checkout would remove
// are compared with their entries first (many at once); unedited ones go, edited ones stay.
TEST_F(SparseRoundTrip, NarrowingByHandRemovesOnlyUneditedFilesOutside) {
  struct Case {
    std::string name;
    std::vector<std::string> edited;
  };
  for (const Case& c : std::vector<Case>{{"none edited", {}}, {"three edited", {"src/f100.c", "src/f131.c", "src/f159.c"}}}) {
    SCOPED_TRACE(c.name);
    start_afresh();
    put("docs/b.md", "b\n");
    for (int i = 0; i < 60; ++i) put("src/f" + std::to_string(100 + i) + ".c", "int f" + std::to_string(i) + ";\n");
    run_ok({"commit", "-m", "tree"});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    vek({"status"});
    const auto files = working_files(wc);
    for (const auto& p : c.edited) put(p, "edited " + p + "\n");
    std::ofstream(wc + "/.vek/config", std::ios::app) << "filter.paths = \"docs\"\n";
    auto r = vek({"sparse", "docs"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto now = working_files(wc);
    EXPECT_EQ(now["docs/b.md"], "b\n");
    if (c.edited.empty()) {
      EXPECT_EQ(r.out, "Sparse filter set to docs: 0 files written, 60 removed\n");
      EXPECT_EQ(now.size(), 1u);
      run_ok({"sparse", ""});
      EXPECT_EQ(working_files(wc), files);
      continue;
    }
    for (const auto& p : c.edited) EXPECT_EQ(now[p], "edited " + p + "\n") << p;
  }
}

}  // namespace
}  // namespace vek::e2e
