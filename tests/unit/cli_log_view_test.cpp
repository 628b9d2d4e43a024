/*
 * Checks how a change's message is cut into the body lines the log shows, and the word printed for
 * each kind of change listed.
 */
#include <gtest/gtest.h>

#include "cli/change_json.hpp"
#include "cli/log_view.hpp"

namespace vek::cli {
namespace {

// In the "\r\n" case the line of space and tab counts as blank and is skipped, while the empty
// line between "first" and "third" stays.
TEST(LogViewBody, LeavesOutTheSubjectAndTheBlankLinesRightAfterIt) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string message;
    V body;
  } cases[] = {
      {"", {}},
      {"one line", {}},
      {"one line\n", {}},
      {"subject\n\nfirst\nsecond", V{"first", "second"}},
      {"subject\r\n \t\r\n\r\nfirst\r\n\r\nthird\r\n", V{"first", "", "third"}},
      {"\nbody after an empty subject", V{"body after an empty subject"}},
      {"subject\n  indented\n", V{"  indented"}},
  };
  for (const Case& c : cases) EXPECT_EQ(message_body(c.message), c.body) << c.message;
}

TEST(LogViewBody, KindWords) {
  EXPECT_EQ(kind_word(ChangeKind::Normal), "normal");
  EXPECT_EQ(kind_word(ChangeKind::Resolution), "resolution");
  EXPECT_EQ(kind_word(ChangeKind::WorkingCopy), "workingcopy");
}

}  // namespace
}  // namespace vek::cli
