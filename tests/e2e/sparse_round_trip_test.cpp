// The built `vek` narrowing the sparse filter and clearing it again: the files and the manifest
// must come back exactly as a working copy that was never narrowed holds them, whether the
// texts come back from where the narrowing set them aside or are rendered again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class SparseRoundTrip : public E2eRepoTest {
 protected:
  void run_ok(const std::vector<std::string>& args) {
    auto r = vek(args);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
  }
};

TEST_F(SparseRoundTrip, ClearingGivesBackTheFilesAndManifestOfTheWholeTree) {
  struct Case {
    std::string name;
    bool set_aside_lost;  // the kept texts are gone before the clear: everything is rendered
  };
  for (const Case& c : std::vector<Case>{{"texts set aside", false}, {"texts rendered again", true}}) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(wc);
    stdfs::remove_all(home);
    stdfs::create_directories(wc);
    SetUp();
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

}  // namespace
}  // namespace vek::e2e
