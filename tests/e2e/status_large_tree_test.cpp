// `vek status` on a tree large enough that its snapshot walks the files beside loading its
// base: the same lines and manifest as a snapshot that had no manifest to go by.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/ops/snapshot/snapshot.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 201;
static_assert(kDirs * kFilesPerDir >= static_cast<int>(snapshot::kWalkBesideBaseFiles));
static_assert(kDirs * kFilesPerDir >= 2 * 8192);  // the scan looks for what the walk missed in parts

std::string name_of(int d, int f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "d%03d/f%03d.txt", d, f);
  return buf;
}

class StatusLargeTree : public E2eRepoTest {
 protected:
  // A time well before any manifest, so that the manifest vouches for the file by its metadata.
  void age(const std::string& rel, std::chrono::seconds ago) {
    fs::last_write_time(fs::path(wc) / rel, fs::file_time_type::clock::now() - ago);
  }
  void forget_manifest() {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces")) {
      fs::remove(e.path() / "manifest");
      fs::remove(e.path() / "snapshot-record");
    }
  }
};

TEST_F(StatusLargeTree, WalkBesideTheBaseFindsWhatAFullReadFinds) {
  for (int d = 0; d < kDirs; ++d)
    for (int f = 0; f < kFilesPerDir; ++f) {
      put(name_of(d, f), "line " + std::to_string(d) + " " + std::to_string(f) + "\n");
      age(name_of(d, f), std::chrono::seconds(100));
    }
  auto committed = vek({"commit", "-m", "base"});
  ASSERT_EQ(committed.code, 0) << committed.err;
  // A tracked file an ignore rule hides from the walk, far from the first: the scan looks for
  // what the walk missed in parts of the tree, and must find it unchanged there.
  put("d093/.vekignore", "f150.txt\n");
  age("d093/.vekignore", std::chrono::seconds(100));
  auto ignoring = vek({"commit", "-m", "ignore one"});
  ASSERT_EQ(ignoring.code, 0) << ignoring.err;
  // The commit's own scan kept it: still tracked, with its bytes.
  auto kept = vek({"cat", name_of(93, 150)});
  EXPECT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(kept.out, "line 93 150\n");
  auto clean = vek({"status"});
  ASSERT_EQ(clean.code, 0) << clean.err;
  ASSERT_NE(clean.out.find("nothing to commit"), std::string::npos) << clean.out;

  // One edited, one added, one deleted, and one rewritten with the same bytes at another time.
  put("d005/f007.txt", "line 5 7\nmore\n");
  age("d005/f007.txt", std::chrono::seconds(50));
  put("d099/new.txt", "new\n");
  fs::remove(fs::path(wc) / name_of(10, 10));
  // Deleted far from the first: the paths the walk did not reach are found in parts of the tree.
  fs::remove(fs::path(wc) / name_of(93, 200));
  put(name_of(50, 1), "line 50 1\n");
  age(name_of(50, 1), std::chrono::seconds(60));

  auto walked = timed({"status"});
  ASSERT_EQ(walked.code, 0) << walked.err;
  EXPECT_NE(walked.err.find("snapshot: walk working copy"), std::string::npos) << walked.err;
  EXPECT_NE(walked.out.find("d005/f007.txt"), std::string::npos) << walked.out;
  EXPECT_NE(walked.out.find("d099/new.txt"), std::string::npos) << walked.out;
  EXPECT_NE(walked.out.find(name_of(10, 10)), std::string::npos) << walked.out;
  EXPECT_NE(walked.out.find(name_of(93, 200)), std::string::npos) << walked.out;
  EXPECT_EQ(walked.out.find(name_of(93, 150)), std::string::npos) << walked.out;
  EXPECT_EQ(walked.out.find(name_of(50, 1)), std::string::npos) << walked.out;
  const std::string manifest = manifests_without_times(wc);
  ASSERT_FALSE(manifest.empty());

  // Without a manifest every file is read: the same lines, and the same manifest written.
  forget_manifest();
  auto read_all = vek({"status"});
  EXPECT_EQ(read_all.code, walked.code) << read_all.err;
  EXPECT_EQ(read_all.out, walked.out);
  EXPECT_EQ(manifests_without_times(wc), manifest);
}

}  // namespace
}  // namespace vek::e2e
