// A manifest file is read into memory when small and mapped when larger: either way the
// entries are those its text gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/util/warnings.hpp"
#include "core/worktree/manifest.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

using testing::TempDir;
using testing::write;

// `n` entries out of order, one path twice, and header lines in the middle.
std::string manifest_text_of(std::size_t n) {
  std::string text = "# conflicted=0\n# uncommitted=0\n# written=9\n";
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (i * 31) % n;  // n is prime: a permutation
    const std::string path = "d" + std::to_string(k % 7) + "/f" + std::to_string(k);
    text += Manifest::format_entry(path, k, u128{k} * 10, std::string(64, 'a' + static_cast<char>(k % 6)),
                                   std::nullopt, k % 2 ? std::optional<std::string>(std::string(64, 'c')) : std::nullopt,
                                   k % 3 == 0);
    if (i == n / 2) text += "# uncommitted=1\n# written=11\n";
  }
  text += Manifest::format_entry("d1/f1", 5, 5, "again", std::nullopt, std::nullopt, false);
  return text;
}

TEST(ManifestRead, SmallAndMappedFilesReadAsTheirText) {
  TempDir dir;
  auto repo = repo::init(dir.path());
  ASSERT_TRUE(repo.has_value());
  // Some 3, 25 and 120 KiB of text: the first read whole, the others mapped.
  for (std::size_t n : {std::size_t{23}, std::size_t{211}, std::size_t{1009}}) {
    SCOPED_TRACE(n);
    const std::string text = manifest_text_of(n);
    write(repo->manifest_path(), text);
    repo->manifest_cache.reset();
    auto m = repo->read_manifest();
    ASSERT_TRUE(m.has_value() && m->has_value());
    const Manifest plain = Manifest::parse(text);
    ASSERT_EQ((*m)->entries().size(), plain.entries().size());
    EXPECT_TRUE(std::equal((*m)->entries().begin(), (*m)->entries().end(), plain.entries().begin()));
    EXPECT_EQ((*m)->written(), 11u);
    EXPECT_TRUE((*m)->uncommitted);
    EXPECT_EQ((*m)->find("d1/f1")->digest, "again");

    // Not UTF-8: a damaged cache, set aside with a warning for the next scan to write anew.
    write(repo->manifest_path(), text + "\xff\n");
    repo->manifest_cache.reset();
    (void)util::take_warnings();
    auto bad = repo->read_manifest();
    ASSERT_TRUE(bad.has_value()) << bad.error().to_string();
    EXPECT_FALSE(bad->has_value());
    EXPECT_FALSE(std::filesystem::exists(repo->manifest_path()));
    EXPECT_EQ(util::take_warnings().size(), 1u);
  }
}

}  // namespace
}  // namespace vek
