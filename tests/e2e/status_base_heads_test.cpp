// A snapshot whose base comes exactly from the cached state file takes the heads of the old
// working-copy change's dependencies from the file's head list. On a table of histories, the
// working-copy change it records and the status it prints are those of a copy of the same
// repository whose cached state files are gone, so that the heads are worked out in full.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class StatusBaseHeads : public E2eRepoTest {
 protected:
  // The working-copy change's hash as the snapshot record names it.
  std::string recorded_change(const std::string& root) {
    std::string found;
    for (const auto& e : fs::directory_iterator(fs::path(root) / ".vek" / "workspaces")) {
      if (!fs::exists(e.path() / "snapshot-record")) continue;
      std::istringstream text(read_file((e.path() / "snapshot-record").string()));
      for (std::string line; std::getline(text, line);)
        if (line.starts_with("change ")) found = line.substr(7);
    }
    return found;
  }

  void expect_same_as_full(const std::string& name) {
    // Undoing the edit alone leaves the heads as the only dependencies; editing another file
    // beside it adds what that edit needs.
    for (const bool also_edit : {false, true}) {
      const std::string label = name + (also_edit ? ", with an edit" : ", edit undone");
      // An edit of a line an older change made: the working-copy change then depends on more
      // than heads. Undone next, that dependency is left for the heads to drop.
      const std::string original = read("a.txt");
      put("a.txt", "ONE\n" + original.substr(original.find('\n') + 1));
      auto settle = vek({"status"});
      ASSERT_TRUE(settle.code == 0 || settle.code == 2) << label << settle.err;  // 2: conflicts remain
      put("a.txt", original);
      if (also_edit) put("b.txt", read("b.txt") + "tail\n");
      const std::string full = dir.path() + "/full";
      fs::copy(wc, full, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      std::size_t dropped = 0;
      for (const auto& e : fs::directory_iterator(fs::path(full) / ".vek" / "index"))
        if (e.path().filename().string().starts_with("state-")) dropped += fs::remove(e.path()) ? 1 : 0;
      EXPECT_GT(dropped, 0u) << label;

      auto cached = timed({"status"});
      auto rebuilt = timed({"status"}, full);
      ASSERT_EQ(cached.code, settle.code) << label << cached.err;
      ASSERT_EQ(rebuilt.code, settle.code) << label << rebuilt.err;
      // The first is served by the file as written for its base, the other rebuilds its base.
      EXPECT_EQ(cached.err.find("load: read and add changes"), std::string::npos) << label << cached.err;
      EXPECT_EQ(cached.out, rebuilt.out) << label;
      const std::string change = recorded_change(wc);
      EXPECT_FALSE(change.empty()) << label;
      EXPECT_EQ(change, recorded_change(full)) << label;
      fs::remove_all(full);
    }
  }

  std::string committed(const std::string& message) { return commit_in(wc, message); }
};

TEST_F(StatusBaseHeads, RecordsWhatTheFullComputationRecords) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"linear history",
       [&] {
         put("a.txt", "one\ntwo\n");
         put("b.txt", "bee\n");
         committed("first");
         put("a.txt", "one\ntwo\nthree\n");
         committed("second");
         put("b.txt", "bee\nbuzz\n");
         committed("third");
       }},
      {"after a merge: two heads",
       [&] {
         put("a.txt", "one\ntwo\n");
         put("b.txt", "bee\n");
         committed("first");
         ASSERT_EQ(vek({"bookmark", "create", "feature"}).code, 0);
         put("a.txt", "one\ntwo\nthree\n");
         committed("on main");
         ASSERT_EQ(vek({"bookmark", "switch", "feature"}).code, 0);
         put("b.txt", "bee\nhive\n");
         committed("on feature");
         ASSERT_EQ(vek({"bookmark", "switch", "main"}).code, 0);
         auto r = vek({"merge", "feature"});
         ASSERT_EQ(r.code, 0) << r.err;
       }},
      {"after abandon: the old dependencies are no longer all heads",
       [&] {
         put("a.txt", "one\ntwo\n");
         put("b.txt", "bee\n");
         committed("first");
         put("a.txt", "one\ntwo\nthree\n");
         committed("second");
         put("c.txt", "sea\n");
         const std::string dropped = committed("dropped");
         auto r = vek({"abandon", dropped});
         ASSERT_EQ(r.code, 0) << r.err;
       }},
      {"a conflicted working copy",
       [&] {
         put("a.txt", "one\ntwo\n");
         put("b.txt", "bee\n");
         committed("first");
         ASSERT_EQ(vek({"bookmark", "create", "feature"}).code, 0);
         put("a.txt", "one\nmain's two\n");
         committed("on main");
         ASSERT_EQ(vek({"bookmark", "switch", "feature"}).code, 0);
         put("a.txt", "one\nfeature's two\n");
         committed("on feature");
         ASSERT_EQ(vek({"bookmark", "switch", "main"}).code, 0);
         ASSERT_EQ(vek({"merge", "feature"}).code, 0);
         auto r = vek({"status"});
         EXPECT_EQ(r.code, 2) << r.out;  // a.txt conflicted
       }},
  };
  for (const auto& [name, setup] : cases) {
    // Each case in a repository of its own.
    fs::remove_all(wc);
    fs::create_directories(wc);
    ASSERT_EQ(vek({"init"}).code, 0) << name;
    setup();
    if (HasFatalFailure()) return;
    expect_same_as_full(name);
  }
}

}  // namespace
}  // namespace vek::e2e
