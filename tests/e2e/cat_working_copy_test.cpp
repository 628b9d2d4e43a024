// `vek cat` of the base takes a file from the working copy when its manifest line proves the
// bytes are the base's text, found in the manifest's text without parsing the rest. Whatever
// the files and the manifest say, it prints what building the file's graph prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class CatWorkingCopy : public E2eRepoTest {
 protected:
  void SetUp() override {
    E2eRepoTest::SetUp();
    put("a.txt", "alpha\nbeta\n");
    put("dir/b.txt", "one\ntwo\nthree\n");
    put("dir/b.txt.bak", "not b\n");
    ASSERT_EQ(vek({"commit", "-m", "first"}).code, 0);
    put("a.txt", "alpha\nbeta\ngamma\n");
    ASSERT_EQ(vek({"commit", "-m", "second"}).code, 0);
    ASSERT_EQ(vek({"status"}).code, 0);
  }
  fs::path manifest() {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces"))
      if (fs::exists(e.path() / "manifest")) return e.path() / "manifest";
    return {};
  }
  std::string manifest_text() { return read_file(manifest().string()); }
  void write_manifest(const std::string& text) {
    fs::remove(manifest());
    std::ofstream(manifest(), std::ios::binary) << text;
  }
  static bool from_working_copy(const RunResult& r) {
    return r.err.find("content: from the working copy") != std::string::npos;
  }
};

TEST_F(CatWorkingCopy, PrintsWhatTheGraphGivesWhateverTheFilesAndManifestSay) {
  const std::string a = "alpha\nbeta\ngamma\n", b = "one\ntwo\nthree\n";
  // The full way: no manifest line proves anything, so every file's graph is built.
  auto full = [&](const std::string& path) {
    const std::string saved = manifest_text();
    fs::remove(manifest());
    auto r = timed({"cat", path});
    write_manifest(saved);
    EXPECT_FALSE(from_working_copy(r)) << path;
    return r;
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string path, expect;
    bool fast;  // taken from the working copy
  };
  const std::vector<Case> cases{
      {"clean", [] {}, "a.txt", a, true},
      {"clean, in a directory, beside a longer name", [] {}, "dir/b.txt", b, true},
      {"edited, not yet committed", [&] { put("a.txt", "edited\n"); }, "a.txt", a, false},
      {"same size, other bytes", [&] { put("dir/b.txt", "ONE\ntwo\nthree\n"); }, "dir/b.txt", b, false},
      {"two lines for the path",
       [&] {
         std::string t = manifest_text();
         const auto at = t.find("\tdir/b.txt\n");
         const auto begin = t.rfind('\n', at) + 1;
         t += t.substr(begin, at - begin) + "\tdir/b.txt\n";
         write_manifest(t);
       },
       "dir/b.txt", b, false},
      {"line cut short",
       [&] {
         std::string t = manifest_text();
         const auto at = t.find("\ta.txt\n");
         const auto begin = t.rfind('\n', at) + 1;
         t.erase(begin, t.find('\t', begin) + 1 - begin);
         write_manifest(t);
       },
       "a.txt", a, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(vek({"status"}).code, 0) << c.what;
    put("a.txt", a);
    put("dir/b.txt", b);
    ASSERT_EQ(vek({"status"}).code, 0) << c.what;
    c.arrange();
    auto fast = timed({"cat", c.path});
    ASSERT_EQ(fast.code, 0) << c.what << ": " << fast.err;
    EXPECT_EQ(fast.out, c.expect) << c.what;
    EXPECT_EQ(from_working_copy(fast), c.fast) << c.what;
    auto slow = full(c.path);
    ASSERT_EQ(slow.code, 0) << c.what << ": " << slow.err;
    EXPECT_EQ(slow.out, fast.out) << c.what;
  }
}

// With the cached state file written for the base's heads, the path's entry and graph key are
// read from it in place and the state is not loaded; with the file missing, behind, or damaged,
// the state is loaded. Either way, and for paths that are no file, the command says the same.
TEST_F(CatWorkingCopy, ReadsTheCachedFileInPlaceOnlyWhenWrittenForTheBase) {
  const fs::path index = fs::path(wc) / ".vek" / "index";
  fs::path cache;
  for (const auto& e : fs::directory_iterator(index))
    if (e.path().filename().string().starts_with("state-") && !e.path().has_extension()) cache = e.path();
  ASSERT_FALSE(cache.empty());
  const std::string written = read_file(cache.string());
  fs::path previous = cache;
  previous += ".previous";
  const std::string older = fs::exists(previous) ? read_file(previous.string()) : std::string();
  auto write = [&](const std::string& bytes) { std::ofstream(cache, std::ios::binary | std::ios::trunc) << bytes; };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool in_place;
  };
  const std::vector<Case> cases{
      {"written for the base", [&] { write(written); }, true},
      {"missing", [&] { fs::remove(cache); }, false},
      {"written for the heads before", [&] { write(older); }, false},
      // The last byte flipped: set to a fixed one, it was left as it was whenever it was that.
      {"damaged", [&] { write(written.substr(0, written.size() - 1) + static_cast<char>(written.back() ^ 1)); }, false},
  };
  ASSERT_FALSE(older.empty());
  // Then with an edit recorded by a status: the working-copy change then also names a change
  // below the heads (the one whose line it removes).
  for (const bool edited : {false, true}) {
    if (edited) {
      put("dir/b.txt.bak", "edited\n");
      ASSERT_EQ(vek({"status"}).code, 0);
    }
    for (const std::string path : {"a.txt", "dir/b.txt", "dir", "nothing.txt"}) {
      std::vector<RunResult> runs;
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + path + (edited ? ", edited" : ""));
        c.arrange();
        auto r = timed({"cat", path});
        const bool file = path.ends_with(".txt") && path != "nothing.txt";
        EXPECT_EQ(r.err.find("vouched for in place") != std::string::npos, c.in_place && file) << r.err;
        if (c.in_place && file) {
          EXPECT_EQ(r.err.find("index: view"), std::string::npos) << r.err;
        }
        runs.push_back(std::move(r));
        write(written);
      }
      for (std::size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].what) + ", " + path);
        EXPECT_EQ(runs[i].code, runs[0].code);
        EXPECT_EQ(runs[i].out, runs[0].out);
        // The message after the phases.
        auto message = [](const std::string& err) {
          std::string out;
          std::size_t at = 0;
          for (std::size_t end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
            if (err.compare(at, 7, "timing ") != 0) out += err.substr(at, end + 1 - at);
          }
          return out;
        };
        EXPECT_EQ(message(runs[i].err), message(runs[0].err));
      }
    }
  }
}

}  // namespace
}  // namespace vek::e2e
