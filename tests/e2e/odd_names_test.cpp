// File names that are odd for a person or for the stored format: names that are not UTF-8
// are refused, never merged or dropped; control characters in names are shown escaped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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
}

}  // namespace
}  // namespace vek::e2e
