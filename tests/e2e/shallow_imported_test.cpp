// Shallow clones of a history imported from Git with hundreds of heads, over HTTP from `vek
// serve`: every depth checks out the whole tree, also a binary file and a link whose last change
// lies beyond the boundary; `show` and `diff` of what lies beyond say so, and `deepen` brings it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/fs/fs.hpp"
#include "core/repo/repo.hpp"
#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

constexpr int kSideFiles = 300;  // commits that each add a file no later commit touches

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ShallowImported : public ServeTest {
 protected:
  std::string logo;  // a binary file's bytes

  // A Git line of commits: a binary file, a link and a text file first, three edits of the text,
  // kSideFiles commits that each add a file of their own, three more edits of the text, and one
  // that takes out the text's first line. Once imported, the binary file and the link are changed
  // by nothing after them.
  void SetUp() override {
    ServeTest::SetUp();
    for (int i = 0; i < 4096; ++i) logo.push_back(static_cast<char>(i % 7 == 0 ? 0 : i % 251));
    const std::string git = scratch + "/git";
    ASSERT_EQ(std::system(("git init -q -b main " + git).c_str()), 0);
    std::ostringstream s;
    int mark = 0;
    std::string readme;
    auto commit = [&](const std::string& files, const std::string& message = "commit") {
      ++mark;
      s << "commit refs/heads/main\nmark :" << mark << "\ncommitter Test <test@example.com> " << 1700000000 + mark
        << " +0000\ndata " << message.size() << "\n" << message << "\n";
      if (mark > 1) s << "from :" << mark - 1 << "\n";
      s << files;
    };
    auto text = [](const std::string& path, const std::string& body) {
      return "M 644 inline " + path + "\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
    };
    auto edit_readme = [&](int n) {
      readme += "line " + std::to_string(n) + "\n";
      commit(text("README", readme));
    };
    readme = "line 0\n";
    commit(text("logo.bin", logo) + "M 120000 inline link\ndata 8\nlogo.bin\n" + text("README", readme));
    for (int n = 1; n <= 3; ++n) edit_readme(n);
    for (int i = 0; i < kSideFiles; ++i) commit(text("side/s" + std::to_string(i) + ".txt", "side\n"));
    for (int n = 4; n <= 6; ++n) edit_readme(n);
    // The last edit takes out the first line, which the first commit wrote.
    readme = readme.substr(readme.find('\n') + 1);
    commit(text("README", readme), "rewrite");
    std::ofstream(git + "/stream", std::ios::binary) << s.str();
    ASSERT_EQ(std::system(("git -C " + git + " fast-import --quiet < " + git + "/stream").c_str()), 0);
    auto imported = vek_in(scratch, {"git", "import", git, root + "/imported"});
    ASSERT_EQ(imported.code, 0) << imported.err;
  }
};

TEST_F(ShallowImported, EveryDepthChecksOutAndTellsWhatLiesBeyond) {
  auto server = serve();
  ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  auto origin = Repo::open(root + "/imported", fs::posix());
  ASSERT_TRUE(origin.has_value()) << origin.error().to_string();
  auto origin_heads = origin->current_bookmark_state();
  ASSERT_TRUE(origin_heads.has_value());
  ASSERT_GE(origin_heads->size(), static_cast<std::size_t>(kSideFiles));
  const std::string url = base() + "/imported";
  for (const std::string depth : {"1", "2", "3"}) {
    SCOPED_TRACE("depth " + depth);
    const std::string down = scratch + "/down" + depth;
    auto cloned = vek_in(scratch, {"clone", "--depth", depth, url, down});
    ASSERT_EQ(cloned.code, 0) << cloned.err;
    EXPECT_EQ(cloned.out, "* Cloned into " + stdfs::canonical(down).string() + " (" + url + ", main with " +
                              std::to_string(origin_heads->size()) + " heads)\n");
    EXPECT_TRUE(slurp(down + "/logo.bin") == logo);
    EXPECT_EQ(stdfs::read_symlink(down + "/link"), "logo.bin");
    EXPECT_EQ(slurp(down + "/README"), slurp(root + "/imported/README"));
    EXPECT_EQ(slurp(down + "/side/s0.txt"), "side\n");
    EXPECT_EQ(vek_in(down, {"status"}).code, 0);
    auto blame = vek_in(down, {"blame", "README"});
    EXPECT_EQ(blame.code, 0) << blame.err;

    // What lies beyond: a change on the boundary, and the last edit, kept, which takes out a line
    // the first commit wrote.
    auto copy = Repo::open(down, fs::posix());
    ASSERT_TRUE(copy.has_value()) << copy.error().to_string();
    const std::vector<Hash> boundary = copy->shallow_boundary();
    ASSERT_FALSE(boundary.empty());
    const Hash beyond = boundary.front();
    std::optional<Hash> above;
    auto heads = copy->current_bookmark_state();
    ASSERT_TRUE(heads.has_value());
    for (const Hash& h : *heads) {
      auto header = copy->store.get_change_header(h);
      ASSERT_TRUE(header.has_value());
      if (header->message.starts_with("rewrite")) above = h;
    }
    ASSERT_TRUE(above.has_value());
    const std::string more = " lies beyond the shallow boundary; `vek deepen` brings more\n";
    for (const std::string command : {"show", "diff"}) {
      auto gone = vek_in(down, {command, "#" + beyond.to_hex()});
      EXPECT_EQ(gone.code, 1) << command;
      EXPECT_EQ(gone.err, "error: change #" + beyond.to_hex_prefix(12) + more) << command;
      // From depth 2 on, the first commit, whose line the last edit takes out, is kept too.
      auto edge = vek_in(down, {command, "#" + above->to_hex()});
      EXPECT_EQ(edge.code, depth == "1" ? 1 : 0) << command;
      if (depth == "1") {
        EXPECT_EQ(edge.err, "error: what #" + above->to_hex_prefix(12) + " starts from" + more) << command;
      }
    }

    auto deepened = vek_in(down, {"deepen", "100"});
    ASSERT_EQ(deepened.code, 0) << deepened.err;
    EXPECT_NE(deepened.out.find("history is now complete"), std::string::npos) << deepened.out;
    for (const Hash& h : {beyond, *above}) {
      auto shown = vek_in(down, {"show", "#" + h.to_hex()});
      EXPECT_EQ(shown.code, 0) << shown.err;
    }
    auto fsck = vek_in(down, {"fsck"});
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  }

  // Under a blob size limit the binary file from beyond the boundary is left on the remote and
  // taken when the checkout first reads it.
  const std::string filtered = scratch + "/filtered";
  auto cloned = vek_in(scratch, {"clone", "--depth", "1", "--max-blob", "1k", url, filtered});
  ASSERT_EQ(cloned.code, 0) << cloned.err;
  EXPECT_TRUE(slurp(filtered + "/logo.bin") == logo);
  EXPECT_EQ(stdfs::read_symlink(filtered + "/link"), "logo.bin");
}

}  // namespace
}  // namespace vek::e2e
