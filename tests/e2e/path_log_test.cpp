// `vek log --path`: which changes a path's history lists, over histories with renames, a path
// deleted and made again, a directory whose files change, both sides of a merge and uncommitted
// edits. Most changes are passed over without being decoded, so a change that only names the
// node in passing (a file added under a directory names the directory) must still be told apart
// from one that touches it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// The messages of a `log --json` listing in order, "(working copy)" for the working copy's
// change, then "total N".
Texts listed(const std::string& json) {
  Texts out;
  static const std::regex entry(R"re("message":"([^"]*)"[^{}]*"working_copy":(true|false))re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), entry); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[2] == "true" ? "(working copy)" : (*it)[1].str());
  std::smatch total;
  if (std::regex_search(json, total, std::regex(R"re("total":([0-9]+))re"))) out.push_back("total " + total[1].str());
  return out;
}

class PathLog : public E2eRepoTest {
 protected:
  void commit(const std::string& message) {
    auto r = vek({"commit", "-m", message});
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

TEST_F(PathLog, ListsTheChangesThatTouchThePathsNode) {
  struct Query {
    std::vector<std::string> args;
    Texts expected;
  };
  struct Case {
    std::string name;
    std::function<void()> history;
    std::vector<Query> queries;
    bool clean;  // the working copy as the last commit, of contents only, left it
  };
  const std::vector<Case> cases{
      {"a renamed file and its directory",
       [this] {
         put("d/a.txt", "a\n");
         commit("add a");
         put("d/b.txt", "b\n");
         commit("add b beside it");
         put("d/a.txt", "a\nmore\n");
         commit("edit a");
         fs::rename(fs::path(wc) / "d/a.txt", fs::path(wc) / "d/c.txt");
         commit("rename a to c");
         put("d/b.txt", "b\nmore\n");
         commit("edit b");
       },
       {{{"--path", "d/c.txt"}, {"rename a to c", "edit a", "add a", "total 3"}},
        {{"--path", "d/c.txt", "-n", "1"}, {"rename a to c", "total 3"}},
        // Only the change that made the directory: the others name it as a parent only.
        {{"--path", "d"}, {"add a", "total 1"}},
        {{"--path", "d/b.txt"}, {"edit b", "add b beside it", "total 2"}}},
       true},
      {"a path deleted and made again",
       [this] {
         put("p.txt", "one\n");
         commit("add p");
         put("p.txt", "one\ntwo\n");
         commit("edit p");
         fs::remove(fs::path(wc) / "p.txt");
         commit("delete p");
         put("p.txt", "again\n");
         commit("make p again");
         put("q.txt", "q\n");
         commit("add q");
         put("p.txt", "again\nand more\n");
       },
       // The path now names the new file: the old one's changes are another node's.
       {{{"--path", "p.txt"}, {"(working copy)", "make p again", "total 2"}},
        {{"--path", "q.txt"}, {"add q", "total 1"}}},
       false},
      {"both sides of a merge",
       [this] {
         put("f.txt", "base\n");
         put("g.txt", "other\n");
         commit("add f and g");
         run_ok({"bookmark", "create", "side"});
         put("f.txt", "base\nmain\n");
         commit("main edit");
         run_ok({"bookmark", "switch", "side"});
         put("f.txt", "side\nbase\n");
         commit("side edit");
         put("g.txt", "other\nside\n");
         commit("side edits g");
         run_ok({"bookmark", "switch", "main"});
         run_ok({"merge", "side"});
       },
       {{{"--path", "f.txt"}, {"side edit", "main edit", "add f and g", "total 3"}},
        {{"--path", "g.txt"}, {"side edits g", "add f and g", "total 2"}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each history in a repository of its own.
    fs::remove_all(wc);
    fs::create_directories(wc);
    run_ok({"init"});
    c.history();
    if (c.clean) {
      // The listing and the path's node both come from the cached state file, read in place
      // (the last commit changed no path): no state is decoded.
      auto r = timed({"log", "--path", c.queries.front().args[1]});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.err.find("timing walk: cached change records"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("timing index: changes"), std::string::npos) << r.err;
    }
    for (const Query& q : c.queries) {
      SCOPED_TRACE(q.args[1]);
      std::vector<std::string> args{"log", "--json"};
      args.insert(args.end(), q.args.begin(), q.args.end());
      auto r = vek(args);
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(listed(r.out), q.expected) << r.out;
      // The text listing names the same changes.
      args.erase(args.begin() + 1);
      auto text = vek(args);
      ASSERT_EQ(text.code, 0) << text.err;
      for (const std::string& m : q.expected) {
        if (!m.starts_with("total") && !m.starts_with("(")) {
          EXPECT_NE(text.out.find(m), std::string::npos) << text.out;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vek::e2e
