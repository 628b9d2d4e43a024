// A large binary file goes through commit, checkout and status in bounded memory: the peak
// resident memory of each `vek` run stays far below the file's size, and the content
// round-trips exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

constexpr std::uint64_t kSize = 512ull << 20;  // sparse: costs no disk until checked out
constexpr long kMemoryLimitKb = 200 * 1024;

// Sparse zeros with a few marks, one NUL among the first bytes (so it is opaque) and the last
// byte set, so that a shifted, shortened or zeroed copy differs.
void make_large(const std::string& path, const std::vector<std::pair<std::uint64_t, std::string>>& marks) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  for (const auto& [at, text] : marks)
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

const std::vector<std::pair<std::uint64_t, std::string>> kFirst = {
    {0, std::string("large\0file", 10)}, {300ull << 20, "middle"}, {kSize - 1, "!"}};

// True when both files hold the same bytes, compared a window at a time.
bool same_files(const std::string& a, const std::string& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    const ssize_t na = ::read(fa, ba.data(), ba.size()), nb = ::read(fb, bb.data(), bb.size());
    if (na != nb || na < 0)
      same = false;
    else if (na == 0)
      break;
    else
      same = std::equal(ba.begin(), ba.begin() + na, bb.begin());
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

std::string committed_id(const RunResult& r) {
  std::smatch m;
  const std::regex committed("Committed ([0-9a-f]+)");
  return std::regex_search(r.out, m, committed) ? m[1].str() : std::string();
}

using LargeFiles = E2eRepoTest;

TEST_F(LargeFiles, CommitCheckoutAndStatusStayWithinBoundedMemory) {
  const std::string file = wc + "/big.bin", reference = dir.path() + "/reference.bin";
  make_large(file, kFirst);
  make_large(reference, kFirst);

  // Each step: what it runs, and what its output must hold.
  auto step = [&](const std::vector<std::string>& args, const std::string& expect) {
    SCOPED_TRACE(args.front());
    auto r = vek(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(expect), std::string::npos) << r.out;
    EXPECT_LT(r.max_rss_kb, kMemoryLimitKb) << "peak memory of vek " << args.front();
    return r;
  };

  const std::string first = committed_id(step({"commit", "-m", "large"}, "Committed"));
  ASSERT_FALSE(first.empty());
  std::filesystem::remove(file);
  const std::string gone = committed_id(step({"commit", "-m", "gone"}, "Committed"));
  ASSERT_FALSE(gone.empty());

  step({"checkout", first}, "1 file written");
  ASSERT_EQ(std::filesystem::file_size(file), kSize);
  EXPECT_TRUE(same_files(file, reference));
  step({"status"}, "nothing to commit");

  // A changed byte in the middle is seen by status and recorded by commit.
  make_large(reference, {{0, std::string("large\0file", 10)}, {300ull << 20, "MIDDLE"}, {kSize - 1, "!"}});
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "MIDDLE", 6, static_cast<off_t>(300ull << 20)), 6);
    ::close(fd);
  }
  step({"status"}, "big.bin");
  const std::string changed = committed_id(step({"commit", "-m", "changed"}, "Committed"));
  ASSERT_FALSE(changed.empty());

  // Away and back: the content written chunk by chunk is the committed one.
  step({"checkout", gone}, "1 removed");
  EXPECT_FALSE(exists("big.bin"));
  step({"checkout", changed}, "1 file written");
  EXPECT_TRUE(same_files(file, reference));
  step({"checkout", first}, "1 file written");
  make_large(reference, kFirst);
  EXPECT_TRUE(same_files(file, reference));
  step({"status"}, "nothing to commit");
}

}  // namespace
}  // namespace vek::e2e
