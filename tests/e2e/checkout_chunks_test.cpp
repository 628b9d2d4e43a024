// Checking out many large text files builds, renders and writes them a few at a time: the
// peak resident memory stays far below what every file's graph at once would take, and each
// file is written exactly as it was committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

constexpr int kFiles = 24;
constexpr int kLines = 25000;          // about 1.3 MB of text a file
constexpr long kMemoryLimitKb = 150 * 1024;  // every graph at once takes well over this

std::string version(int file, int edition) {
  std::string out;
  out.reserve(static_cast<std::size_t>(kLines) * 56);
  for (int k = 0; k < kLines; ++k) {
    out += "file " + std::to_string(file) + " line " + std::to_string(k) + " of the first version, some words";
    // Each later edition edits every 500th line, each file at its own offset.
    if (edition > 0 && (k + file) % 500 == 0) out += " edited " + std::to_string(edition);
    out += '\n';
  }
  return out;
}

std::string committed_id(const RunResult& r) {
  std::smatch m;
  const std::regex committed("Committed ([0-9a-f]+)");
  return std::regex_search(r.out, m, committed) ? m[1].str() : std::string();
}

std::string name(int file) { return "src/f" + std::to_string(file) + ".txt"; }

using CheckoutChunks = E2eRepoTest;

TEST_F(CheckoutChunks, ManyLargeTextsAreWrittenAsCommittedInBoundedMemory) {
  std::vector<std::string> ids;
  for (int edition = 0; edition < 2; ++edition) {
    for (int f = 0; f < kFiles; ++f) put(name(f), version(f, edition));
    auto r = vek({"commit", "-m", "edition " + std::to_string(edition)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ids.push_back(committed_id(r));
    ASSERT_FALSE(ids.back().empty()) << r.out;
  }
  // Away and back: every file is rewritten each time.
  for (const int edition : {0, 1, 0}) {
    SCOPED_TRACE(edition);
    auto r = vek({"checkout", ids[static_cast<std::size_t>(edition)]});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::to_string(kFiles) + " files written"), std::string::npos) << r.out;
    EXPECT_LT(r.max_rss_kb, kMemoryLimitKb) << "peak memory of the checkout";
    for (int f = 0; f < kFiles; ++f) EXPECT_EQ(read(name(f)), version(f, edition)) << name(f);
    auto status = vek({"status"});
    EXPECT_NE(status.out.find("nothing to commit"), std::string::npos) << status.out;
  }
}

// A first commit of many small files stores their lines in one change too large for a pack,
// which the checkout maps and reads in place for every chunk. Each chunk hands the pages it
// read back: held until the last chunk, they put the whole change (32 MB here) on the peak.
TEST_F(CheckoutChunks, SmallFilesOfOneLargeChangeAreWrittenWithoutHoldingTheChange) {
  constexpr int kSmallFiles = 10000;
  constexpr int kSmallLines = 60;
  constexpr long kSmallLimitKb = 52 * 1024;  // about 39 MiB taken, 68 MiB with the change held
  auto small = [&](int file, bool edited) {
    std::string out;
    for (int k = 0; k < kSmallLines; ++k)
      out += "file " + std::to_string(file) + " line " + std::to_string(k) + " of the first version, some words\n";
    if (edited) out += "edited\n";
    return out;
  };
  auto small_name = [](int file) { return "d" + std::to_string(file / 250) + "/f" + std::to_string(file) + ".txt"; };
  for (int f = 0; f < kSmallFiles; ++f) put(small_name(f), small(f, false));
  const std::string first = commit_in(wc, "small files");
  for (int f = 0; f < kSmallFiles; ++f) put(small_name(f), small(f, true));
  commit_in(wc, "every file edited");
  // The case at hand: the first change lies loose, large enough to be mapped.
  std::uintmax_t largest = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(wc + "/.vek/objects/loose"))
    if (e.is_regular_file()) largest = std::max(largest, e.file_size());
  ASSERT_GT(largest, std::uintmax_t{16} << 20);

  auto r = vek({"checkout", first});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(std::to_string(kSmallFiles) + " files written"), std::string::npos) << r.out;
  EXPECT_LT(r.max_rss_kb, kSmallLimitKb) << "peak memory of the checkout";
  for (int f = 0; f < kSmallFiles; ++f) ASSERT_EQ(read(small_name(f)), small(f, false)) << small_name(f);
  auto status = vek({"status"});
  EXPECT_NE(status.out.find("nothing to commit"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace vek::e2e
