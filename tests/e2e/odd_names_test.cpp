// File names that are odd for a person or for the stored format: names that are not UTF-8
// are refused, never merged or dropped; control characters in names are shown escaped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class OddNames : public E2eRepoTest {
 protected:
  void SetUp() override {
    E2eRepoTest::SetUp();
    put("keep.txt", "kept\n");
    auto r = vek({"commit", "-m", "base"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

// Two names that differ only in bytes that are not UTF-8 would both be recorded as the same
// replaced name: both are refused, by name, and nothing is recorded.
TEST_F(OddNames, NamesThatAreNotUtf8AreRefusedByName) {
  put("d/a\xff", "one\n");
  put("d/a\xfe", "two\n");
  const std::string refused =
      "error: file names are not valid UTF-8: d/a\\xfe, d/a\\xff (rename them, or ignore them)\n";
  for (const char* command : {"status", "commit", "diff"}) {
    SCOPED_TRACE(command);
    auto r = std::string(command) == "commit" ? vek({"commit", "-m", "odd"}) : vek({command});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(r.out.find("clean"), std::string::npos) << r.out;
  }
  // Nothing was recorded, and both files are as they were.
  EXPECT_EQ(vek({"log"}).out.find("odd"), std::string::npos);
  EXPECT_EQ(read("d/a\xff"), "one\n");
  EXPECT_EQ(read("d/a\xfe"), "two\n");

  // Ignored by a rule on their valid start, they are left alone silently.
  put(".vekignore", "d/a*\n");
  auto ignored = vek({"commit", "-m", "ignore them"});
  ASSERT_EQ(ignored.code, 0) << ignored.err;
  EXPECT_EQ(ignored.err, "");
  auto status = vek({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("clean"), std::string::npos) << status.out;

  // Renamed to UTF-8 they are two files again.
  fs::remove(wc + "/.vekignore");
  fs::rename(wc + "/d/a\xff", wc + "/d/a1");
  fs::rename(wc + "/d/a\xfe", wc + "/d/a2");
  auto both = vek({"commit", "-m", "both"});
  ASSERT_EQ(both.code, 0) << both.err;
  auto shown = vek({"cat", "d/a1"});
  EXPECT_EQ(shown.out, "one\n");
  EXPECT_EQ(vek({"cat", "d/a2"}).out, "two\n");

  // With a sparse filter, only a name inside it is told; one outside would not be recorded.
  ASSERT_EQ(vek({"sparse", "d"}).code, 0);
  put("out\xff", "outside\n");
  EXPECT_EQ(vek({"status"}).code, 0);
  put("d/in\xff", "inside\n");
  auto inside = vek({"status"});
  EXPECT_EQ(inside.code, 1);
  EXPECT_EQ(inside.err, "error: file name is not valid UTF-8: d/in\\xff (rename it, or ignore it)\n");
}

// A line feed or an escape sequence in a name is shown escaped wherever people read paths,
// so a name can neither forge a line nor drive the terminal; JSON keeps the name exact.
TEST_F(OddNames, ControlCharactersInNamesAreShownEscaped) {
  const std::string lf = "l\nf";
  const std::string esc = "e\x1b[31mx";
  put(lf, "a\n");
  put(esc, "b\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each must appear as a whole line
  };
  const Case before_commit[] = {
      {{"status"}, {"  + added     e\\x1b[31mx", "  + added     l\\x0af"}},
      {{"diff"}, {"A e\\x1b[31mx (File)", "A l\\x0af (File)", "--- e\\x1b[31mx", "--- l\\x0af"}},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.args[0]);
    auto r = vek(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    for (const auto& line : c.lines) EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
  };
  for (const Case& c : before_commit) check(c);
  auto json = vek({"status", "--json"});
  EXPECT_NE(json.out.find("\"path\":\"l\\nf\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"path\":\"e\\u001b[31mx\""), std::string::npos) << json.out;

  auto committed = vek({"commit", "-m", "odd"});
  ASSERT_EQ(committed.code, 0) << committed.err;
  const auto at = committed.out.find("Committed ");
  ASSERT_NE(at, std::string::npos) << committed.out;
  const std::string id = committed.out.substr(at + 10, 8);
  put(lf, "a\nc\n");
  const Case after_commit[] = {
      {{"status"}, {"  ~ modified  l\\x0af"}},
      {{"diff"}, {"M l\\x0af", "--- l\\x0af"}},
      {{"show", id}, {"A e\\x1b[31mx (File)", "A l\\x0af (File)"}},
  };
  for (const Case& c : after_commit) check(c);
}

}  // namespace
}  // namespace vek::e2e
