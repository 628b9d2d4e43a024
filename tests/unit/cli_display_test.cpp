// Display helpers that read a repository: specifier lists, heads lines and author labels.
#include <gtest/gtest.h>

#include "cli/display.hpp"
#include "cli/ui/display.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek::cli {
namespace {

TEST(CliDisplayRepo, ResolveAllHeadLineAndAuthorLabel) {
  vek::testing::TempDir dir;
  auto repo = repo::init(dir.path());
  ASSERT_TRUE(repo.has_value());
  auto wc = repo->working_copy_change();
  ASSERT_TRUE(wc.has_value());

  auto ok = resolve_all({"@"}, *repo);
  ASSERT_TRUE(ok.has_value()) << ok.error().line();
  EXPECT_EQ(*ok, std::vector<Hash>{wc->first});
  auto bad = resolve_all({"@", "#ffffffffffff", "@"}, *repo);
  EXPECT_FALSE(bad.has_value());

  // A change that cannot be read leaves the subject empty; a readable one shows its subject.
  Hash missing;
  missing.bytes.fill(0xee);
  auto lines = head_line({missing, wc->first}, *repo);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "  #eeeeeeeeeeee ");
  EXPECT_EQ(lines[1], "  " + wc->first.fmt_short() + " " + std::string(ui::subject_line(wc->second.message)));

  // An author key with no identity anywhere is shown by its first 12 hex digits.
  KeyId key;
  key.bytes.fill(0x5a);
  EXPECT_EQ(ui::author_label(*repo, key, "Git-Author: Someone <s@x>"), "5a5a5a5a5a5a");
  EXPECT_EQ(ui::author_label(*repo, KeyId{}, "Git-Author: Someone <s@x>"), "Someone");
}

}  // namespace
}  // namespace vek::cli
