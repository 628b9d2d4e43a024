// The program entry's pieces: the exit status, the error line, and the commit message sources.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cli/dispatch.hpp"
#include "cli/run.hpp"

namespace vek::cli {
namespace {

namespace fs = std::filesystem;

TEST(CliEntry, ExitStatusKeepsTheByteRange) {
  // Values outside 0 to 255 become 1. Keeping just the low eight bits would turn 256 and 1 << 20
  // into 0, and a failure would look like success.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {255, 255}, {256, 1}, {-1, 1}, {1 << 20, 1}};
  for (auto [in, out] : cases) EXPECT_EQ(exit_status(in), out) << in;
}

TEST(CliEntry, ErrorLineJoinsTheCauses) {
  // The added context comes first and the root cause last, joined by a colon.
  Report r = Report::msg("no vek repository found at or above /x").context("opening repository");
  EXPECT_TRUE(error_line(r).ends_with(" opening repository: no vek repository found at or above /x\n"));
  // The first newline found must also be the final character, so the whole report stays on one
  // line.
  EXPECT_EQ(error_line(r).find('\n'), error_line(r).size() - 1);
}

class MessageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "vek-msg-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, a failed cleanup is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(MessageFile, TextIsPassedExactlyAsRead) {
  const std::string text = "subject\n\n# not a comment to strip\nbody  \n";
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read back.
  std::ofstream(dir_ / "m") << text;
  std::string out;
  ASSERT_TRUE(read_commit_message(std::nullopt, dir_ / "m", out));
  EXPECT_EQ(out, text);
  std::ofstream(dir_ / "empty") << "";
  // out still holds the previous text, so this also shows that an empty file clears it.
  ASSERT_TRUE(read_commit_message(std::nullopt, dir_ / "empty", out));
  EXPECT_EQ(out, "");
  // -m wins without reading anything.
  ASSERT_TRUE(read_commit_message(std::string("given"), dir_ / "absent", out));
  EXPECT_EQ(out, "given");
}

TEST_F(MessageFile, FailuresNameThePath) {
  std::string out;
  auto missing = read_commit_message(std::nullopt, dir_ / "absent", out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().line(),
            "reading the message from " + (dir_ / "absent").string() + ": No such file or directory (os error 2)");
  // In UTF-8 the byte e9 opens a three-byte sequence, and the newline after it cannot continue
  // one.
  std::ofstream(dir_ / "latin1") << "caf\xe9\n";
  auto bad = read_commit_message(std::nullopt, dir_ / "latin1", out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line(),
            "reading the message from " + (dir_ / "latin1").string() + ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace vek::cli
