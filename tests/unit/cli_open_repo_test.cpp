// Opening the repository from the current directory, as every repository command does.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "cli/open_repo.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {
namespace {

namespace fs = std::filesystem;

// Runs the body with the current directory set to a fresh temporary directory, then restores it.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything changes, since the current directory belongs to the whole process and
    // later tests need it back.
    saved_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "vek-open-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the template must be a writable string and
    // holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it. The error_code overload keeps a failed removal from
    // throwing out of the teardown.
    fs::current_path(saved_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path saved_, dir_;
};

TEST_F(InTempDir, OutsideAnyRepositoryTheErrorCarriesTheContext) {
  auto r = open_repo();
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().message, "opening repository");
  ASSERT_EQ(r.error().causes.size(), 1u);
  // Asks for the current path again rather than using dir_, as the two can differ where the
  // temporary directory is reached through a symbolic link.
  EXPECT_EQ(r.error().causes[0], "no vek repository found at or above " + fs::current_path().string() +
                                     "; start one with `vek init` or `vek clone URL`");
}

TEST_F(InTempDir, DeletedCurrentDirectoryIsReportedWithoutContext) {
  fs::path gone = dir_ / "gone";
  fs::create_directory(gone);
  // The directory is entered first and removed afterwards; from then on the process has a current
  // directory without a path, and looking it up fails with ENOENT.
  fs::current_path(gone);
  fs::remove(gone);
  auto r = open_repo();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(r.error().causes.empty());
}

TEST(MessageFileError, NamesThePathAsGiven) {
  auto e = message_file_error("notes/msg.txt", IoError::from_errno(ENOENT));
  // line() joins the context and its cause with ": " into one line.
  EXPECT_EQ(e.line(), "reading the message from notes/msg.txt: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vek::cli
