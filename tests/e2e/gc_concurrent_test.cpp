// vek gc beside other commands and on a full disk, end to end: commits made while gc runs
// lose nothing and say what they did, gc run from a hook neither deadlocks nor prunes under
// the commit that runs it, and a full disk leaves no temporary file behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void write_text(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The files under `dir` that failed or interrupted writes leave: "tmp-…", "sigs-tmp-…" and
// ".{name}.tmp-…".
std::vector<std::string> temporaries_under(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("tmp-") || name.starts_with("sigs-tmp-") || contains(name, ".tmp-") ||
        name.starts_with(".gc-start-"))
      out.push_back(it->path().string());
  }
  return out;
}

class GcBesideCommands : public ::testing::Test {
 protected:
  TempDir home;
  TempDir dir;
  std::string root = stdfs::canonical(dir.path()).string();

  RunResult vek(const std::vector<std::string>& args) const {
    return run_vek(args, {.env = {{"VEK_HOME", home.path()}}, .cwd = root});
  }

  // status and log succeed, and `cat` gives back every file as it was committed.
  void expect_readable(const std::vector<std::pair<std::string, std::string>>& files) const {
    RunResult status = vek({"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    RunResult log = vek({"log"});
    EXPECT_EQ(log.code, 0) << log.err;
    for (const auto& [path, text] : files) {
      RunResult cat = vek({"cat", path});
      EXPECT_EQ(cat.code, 0) << path << ": " << cat.err;
      EXPECT_EQ(cat.out, text) << path;
    }
  }

  void install_hook(const std::string& event, const std::string& script) const {
    stdfs::path hook = stdfs::path(root) / ".vek" / "hooks" / event;
    write_text(hook, "#!/bin/sh\n" + script);
    stdfs::permissions(hook, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read);
  }
};

TEST_F(GcBesideCommands, CommitsBesideAGcNowLoopLoseNothing) {
  ASSERT_EQ(vek({"init"}).code, 0);
  std::vector<std::pair<std::string, std::string>> files{{"base.txt", "base\n"}};
  write_text(stdfs::path(root) / "base.txt", "base\n");
  ASSERT_EQ(vek({"commit", "-m", "base"}).code, 0);

  std::atomic<bool> stop{false};
  std::vector<RunResult> gcs;
  std::thread collector([&] {
    // Plain runs too: their repack moves objects under the commits' feet as well.
    while (!stop) gcs.push_back(gcs.size() % 3 == 2 ? vek({"gc"}) : vek({"gc", "--now"}));
  });
  constexpr int kCommits = 20;
  std::vector<RunResult> commits;
  for (int i = 0; i < kCommits; ++i) {
    const std::string path = "f" + std::to_string(i) + ".txt";
    const std::string text = "file " + std::to_string(i) + "\n" + std::string(200 + i, 'x') + "\n";
    write_text(stdfs::path(root) / path, text);
    files.emplace_back(path, text);
    commits.push_back(vek({"commit", "-m", "commit number " + std::to_string(i) + " done"}));
  }
  stop = true;
  collector.join();
  ASSERT_FALSE(gcs.empty());

  RunResult log = vek({"log"});
  ASSERT_EQ(log.code, 0) << log.err;
  for (int i = 0; i < kCommits; ++i) {
    const RunResult& c = commits[i];
    // What a commit printed and how it exited agree, and a commit that succeeded is logged.
    EXPECT_EQ(contains(c.out, "Committed"), c.code == 0) << i << ": " << c.out << c.err;
    EXPECT_EQ(c.code, 0) << i << ": " << c.err;
    if (c.code == 0) {
      EXPECT_TRUE(contains(log.out, "commit number " + std::to_string(i) + " done")) << i;
    }
  }
  for (const RunResult& g : gcs) EXPECT_EQ(g.code, 0) << g.err;
  expect_readable(files);
  // Whatever was pruned or skipped meanwhile, a last gc finds the repository whole.
  RunResult last = vek({"gc", "--now"});
  EXPECT_EQ(last.code, 0) << last.err;
  expect_readable(files);
}

// gc run by the hooks of a commit: before the commit is recorded its objects are held and the
// prune is left out (at once, not after a wait for the commit that is waiting for the hook);
// after, the commit no longer holds the store and gc prunes.
TEST_F(GcBesideCommands, GcFromTheHooksOfACommit) {
  ASSERT_EQ(vek({"init"}).code, 0);
  const std::string out_dir = dir.path() + "/hook-out";
  stdfs::create_directories(out_dir);
  install_hook("pre-commit", "\"" + std::string(VEK_BIN) + "\" gc --now > \"" + out_dir + "/pre\" 2>&1\n");
  install_hook("post-commit", "\"" + std::string(VEK_BIN) + "\" gc --now > \"" + out_dir + "/post\" 2>&1\n");
  write_text(stdfs::path(root) / "a.txt", "a\n");
  RunResult c = vek({"commit", "-m", "first"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_TRUE(contains(c.out, "Committed"));
  EXPECT_TRUE(contains(read_file(out_dir + "/pre"), "Pruning skipped: another vek command is writing objects"))
      << read_file(out_dir + "/pre");
  EXPECT_TRUE(contains(read_file(out_dir + "/post"), "reachable; pruned")) << read_file(out_dir + "/post");
  expect_readable({{"a.txt", "a\n"}});
}

// A small file system of its own, filled up: commit and gc fail with the disk's error, leave
// no temporary file, and the repository reads afterwards and works once there is space again.
class FullDisk : public GcBesideCommands {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    mnt = dir.path() + "/small";
    stdfs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted = true;
    root = mnt + "/wc";
    stdfs::create_directories(root);
  }
  void TearDown() override {
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(mnt.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  // Fills the file system up but for about `leave` bytes.
  void fill(std::uint64_t leave) {
    const std::string chunk(4096, 'z');
    std::ofstream out(mnt + "/filler", std::ios::binary | std::ios::app);
    while (free_bytes() > leave + chunk.size() && out.write(chunk.data(), chunk.size())) out.flush();
  }

  std::string mnt;
  bool mounted = false;
};

// Incompressible text, so that what is stored takes the space it claims.
std::string noise(std::size_t n, unsigned seed) {
  std::string out;
  out.reserve(n + n / 64);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<char>('!' + x % 90));
    if (i % 64 == 63) out.push_back('\n');
  }
  return out;
}

TEST_F(FullDisk, CommitAndGcFailCleanlyAndTheRepositoryStillReads) {
  ASSERT_EQ(vek({"init"}).code, 0);
  write_text(stdfs::path(root) / "a.txt", "a\n");
  // More than the disk will have free: repacking it cannot fit.
  const std::string base = noise(400000, 2);
  write_text(stdfs::path(root) / "base.txt", base);
  ASSERT_EQ(vek({"commit", "-m", "first"}).code, 0);
  const std::string big = noise(600000, 1);
  write_text(stdfs::path(root) / "big.txt", big);
  fill(64 * 1024);

  RunResult c = vek({"commit", "-m", "too big for the disk"});
  EXPECT_NE(c.code, 0);
  EXPECT_FALSE(contains(c.out, "Committed")) << c.out;
  EXPECT_TRUE(contains(c.err, "No space left on device")) << c.err;
  EXPECT_EQ(temporaries_under(root + "/.vek"), std::vector<std::string>{});

  // gc on the full disk, again and again: each run fails to write its pack, and none leaves
  // more behind.
  const std::uint64_t before = free_bytes();
  for (int i = 0; i < 3; ++i) {
    RunResult g = vek({"gc", "--now"});
    EXPECT_NE(g.code, 0) << i << ": " << g.out;
    EXPECT_TRUE(contains(g.err, "No space left on device")) << g.err;
    EXPECT_EQ(temporaries_under(root + "/.vek"), std::vector<std::string>{}) << i;
    EXPECT_GE(free_bytes(), before) << i;
  }
  // Still full, but for the file that did not fit: the failures left room for the small writes
  // of a status, and the repository reads.
  stdfs::remove(stdfs::path(root) / "big.txt");
  RunResult status = vek({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  RunResult log = vek({"log"});
  EXPECT_EQ(log.code, 0) << log.err;
  EXPECT_TRUE(contains(log.out, "first"));
  EXPECT_FALSE(contains(log.out, "too big for the disk"));
  RunResult cat = vek({"cat", "a.txt"});
  EXPECT_EQ(cat.code, 0) << cat.err;
  EXPECT_EQ(cat.out, "a\n");

  // With the space back, the same commit goes through.
  stdfs::remove(mnt + "/filler");
  write_text(stdfs::path(root) / "big.txt", big);
  RunResult again = vek({"commit", "-m", "too big for the disk"});
  EXPECT_EQ(again.code, 0) << again.err;
  expect_readable({{"a.txt", "a\n"}, {"base.txt", base}, {"big.txt", big}});
  RunResult gc = vek({"gc", "--now"});
  EXPECT_EQ(gc.code, 0) << gc.err;
  expect_readable({{"a.txt", "a\n"}, {"base.txt", base}, {"big.txt", big}});
}

}  // namespace
}  // namespace vek::e2e
