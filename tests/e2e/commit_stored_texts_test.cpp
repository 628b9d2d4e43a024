// A commit reads the files new to it a batch at a time and stores their texts as it goes; what
// every later command shows of them is what it shows when the files were read all at once
// (after a status had recorded them).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

std::string long_text(const std::string& tag, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += tag + " line " + std::to_string(i) + " of a file long enough\n";
  return out;
}

class CommitStoredTexts : public E2eRepoTest {
 protected:
  // The same tree in a second working copy: `vek status` there records it before the commit.
  std::string other = dir.path() + "/other";

  std::string import_id;  // the commit of the first working copy

  void put_both(const std::string& rel, const std::string& text) {
    put(rel, text);
    const std::filesystem::path p = std::filesystem::path(other) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  RunResult in_other(const std::vector<std::string>& args) { return vek_in(other, args); }
  // A status without its first line, which names the working-copy change.
  static std::string status_body(const RunResult& r) { return r.out.substr(r.out.find('\n') + 1); }
  static std::string committed_id(const RunResult& r) {
    std::smatch m;
    const std::regex committed("Committed ([0-9a-f]+)");
    return std::regex_search(r.out, m, committed) ? m[1].str() : std::string();
  }

  void SetUp() override {
    E2eRepoTest::SetUp();
    std::filesystem::create_directories(other);
    ASSERT_EQ(in_other({"init"}).code, 0);
    put_both("src/main.c", long_text("main", 600));
    put_both("src/util/util.h", long_text("util", 250));
    put_both("README", "read me\n");
    put_both("tail.txt", long_text("tail", 120) + "no newline at the end");
    ASSERT_EQ(in_other({"status"}).code, 0);
    auto direct = vek({"commit", "-m", "import"});
    ASSERT_EQ(direct.code, 0) << direct.err;
    import_id = committed_id(direct);
    ASSERT_FALSE(import_id.empty()) << direct.out;
    auto recorded = in_other({"commit", "-m", "import"});
    ASSERT_EQ(recorded.code, 0) << recorded.err;
  }
};

TEST_F(CommitStoredTexts, LaterCommandsShowTheSameAsAfterAStatus) {
  for (const char* path : {"src/main.c", "src/util/util.h", "README", "tail.txt"}) {
    SCOPED_TRACE(path);
    auto direct = vek({"cat", path});
    auto recorded = in_other({"cat", path});
    ASSERT_EQ(direct.code, 0) << direct.err;
    EXPECT_EQ(direct.out, read(path));
    EXPECT_EQ(direct.out, recorded.out);
  }
  const std::string clean = status_body(vek({"status"}));
  EXPECT_NE(clean.find("nothing to commit"), std::string::npos) << clean;
  EXPECT_EQ(clean, status_body(in_other({"status"})));

  // An edit in the middle of the large file and one at the end of the file without a newline:
  // the diff needs the graphs built from the stored texts.
  std::string main = long_text("main", 600);
  main.insert(main.find("main line 300 "), "inserted\n");
  put_both("src/main.c", main);
  put_both("tail.txt", long_text("tail", 120) + "changed end\n");
  auto direct = vek({"diff"});
  auto recorded = in_other({"diff"});
  ASSERT_EQ(direct.code, 0) << direct.err;
  EXPECT_NE(direct.out.find("+inserted"), std::string::npos) << direct.out;
  EXPECT_EQ(direct.out, recorded.out);

  ASSERT_EQ(vek({"commit", "-m", "edit"}).code, 0);
  ASSERT_EQ(in_other({"commit", "-m", "edit"}).code, 0);
  EXPECT_EQ(vek({"cat", "src/main.c"}).out, main);
  EXPECT_EQ(status_body(vek({"status"})), clean);
  EXPECT_EQ(status_body(in_other({"status"})), clean);
}

TEST_F(CommitStoredTexts, CheckoutOfTheImportWritesTheTexts) {
  put("src/main.c", "gone\n");
  ASSERT_EQ(vek({"commit", "-m", "shrink"}).code, 0);
  ASSERT_EQ(read("src/main.c"), "gone\n");
  auto back = vek({"checkout", import_id});
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_EQ(read("src/main.c"), long_text("main", 600));
  EXPECT_EQ(read("tail.txt"), long_text("tail", 120) + "no newline at the end");
}

// A text too large for the scan to hold (16 MiB and more) and a change larger than a write
// batch holds (every small file's lines inline): the direct commit stores both as the commit
// after a status does, and every file reads back as written.
TEST_F(CommitStoredTexts, LargeTextsAndALargeChangeReadBackTheSame) {
  std::string big;
  for (int i = 0; big.size() < (16u << 20) + 4096; ++i) big += long_text("big " + std::to_string(i), 50);
  put_both("data/big.txt", big);
  std::vector<std::string> small;
  for (int i = 0; i < 2700; ++i) {
    small.push_back("many/d" + std::to_string(i % 27) + "/f" + std::to_string(i) + ".c");
    put_both(small.back(), long_text("f" + std::to_string(i), 85));
  }
  ASSERT_EQ(in_other({"status"}).code, 0);
  auto direct = vek({"commit", "-m", "large"});
  ASSERT_EQ(direct.code, 0) << direct.err;
  auto recorded = in_other({"commit", "-m", "large"});
  ASSERT_EQ(recorded.code, 0) << recorded.err;
  for (const std::string& path : {std::string("data/big.txt"), small.front(), small[1349], small.back()}) {
    SCOPED_TRACE(path);
    auto got = vek({"cat", path});
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, read(path));
    EXPECT_EQ(got.out, in_other({"cat", path}).out);
  }
  const std::string clean = status_body(vek({"status"}));
  EXPECT_NE(clean.find("nothing to commit"), std::string::npos) << clean;
  auto checked = vek({"fsck"});
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
  // Taken back to the import and forward again, the files are written from what was stored.
  ASSERT_EQ(vek({"checkout", import_id}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(wc) / "data/big.txt"));
  auto forward = vek({"checkout", committed_id(direct)});
  ASSERT_EQ(forward.code, 0) << forward.err;
  EXPECT_EQ(read("data/big.txt"), big);
  EXPECT_EQ(read(small[1349]), long_text("f1349", 85));
}

}  // namespace
}  // namespace vek::e2e
