// Texts a checkout takes out of the working copy are kept for the checkout that brings them back,
// which moves them into place instead of building their graphs. Over a table of histories, a
// walk of checkouts through every state gives with the kept texts exactly what it gives without
// any (files, their modes, the manifest, status), and a kept text that no longer holds what its
// name says is never used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class CheckoutKeptTexts : public E2eRepoTest {
 public:
  using States = std::vector<std::vector<std::string>>;  // each state: the changes to check out
  using E2eRepoTest::put;
  using E2eRepoTest::vek;

  std::string commit(const std::string& message) { return commit_in(wc, message); }
  void remove(const std::string& rel) { fs::remove_all(fs::path(wc) / rel); }
  void set_exec(const std::string& rel, bool exec) {
    const auto p = fs::path(wc) / rel;
    const auto bits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(p, bits, exec ? fs::perm_options::add : fs::perm_options::remove);
  }

  fs::path kept_dir() {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "index"))
      if (e.path().filename().string().starts_with("set-aside-")) return e.path();
    return {};
  }
  std::set<std::string> kept_names() {
    std::set<std::string> out;
    if (fs::path d = kept_dir(); !d.empty())
      for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
  void forget_kept() {
    if (fs::path d = kept_dir(); !d.empty()) fs::remove_all(d);
  }

  // Everything a checkout leaves that must not depend on how the texts were made: every entry
  // of the working copy with its kind, permission bits and bytes; the manifest without the
  // times it records; status after its first line (which names the new working-copy change).
  std::string picture() {
    std::ostringstream out;
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(wc); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), wc).string();
      if (rel == ".vek") {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      std::string line = std::to_string(st.st_mode & 07777) + " ";
      if (S_ISLNK(st.st_mode)) line += "link " + fs::read_symlink(it->path()).string();
      else if (S_ISDIR(st.st_mode)) line += "dir";
      else line += "file " + hash::blake3(to_bytes(read_file(it->path().string()))).to_hex().substr(0, 16);
      entries[rel] = line;
    }
    for (const auto& [p, l] : entries) out << p << ": " << l << "\n";
    out << manifests_without_times(wc);
    auto status = vek({"status"});
    out << "status " << status.code << " " << status.out.substr(status.out.find('\n') + 1) << status.err;
    return out.str();
  }

  static std::string timing_free(const std::string& err) {
    std::string out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("timing ")) out += line + "\n";
    return out;
  }

  RunResult checkout(const std::vector<std::string>& state) {
    std::vector<std::string> args = {"checkout"};
    args.insert(args.end(), state.begin(), state.end());
    return vek(args);
  }
};

struct History {
  const char* name;
  std::function<CheckoutKeptTexts::States(CheckoutKeptTexts&)> build;
};

const std::string kLong = [] {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "line " + std::to_string(i) + " of a longer text\n";
  return s;
}();

const History kHistories[] = {
    {"edits, additions and deletions",
     [](CheckoutKeptTexts& t) -> CheckoutKeptTexts::States {
       t.put("a.txt", "one\n");
       t.put("dir/b.txt", kLong);
       const auto s1 = t.commit("first");
       t.put("a.txt", "one\ntwo\n");
       t.put("dir/c.txt", "new\n");
       const auto s2 = t.commit("second");
       t.put("dir/b.txt", kLong + "tail\n");
       t.remove("a.txt");
       const auto s3 = t.commit("third");
       return {{s1}, {s2}, {s3}};
     }},
    {"renames",
     [](CheckoutKeptTexts& t) -> CheckoutKeptTexts::States {
       t.put("old/name.txt", kLong);
       t.put("stay.txt", "stay\n");
       const auto s1 = t.commit("first");
       t.remove("old");
       t.put("new/name.txt", kLong);
       const auto s2 = t.commit("moved");
       t.remove("new");
       t.put("again.txt", kLong + "edited\n");
       const auto s3 = t.commit("moved and edited");
       return {{s1}, {s2}, {s3}};
     }},
    {"conflicts",
     [](CheckoutKeptTexts& t) -> CheckoutKeptTexts::States {
       t.put("f.txt", "a\nb\nc\n");
       t.put("g.txt", kLong);
       const auto base = t.commit("base");
       EXPECT_EQ(t.vek({"bookmark", "create", "other"}).code, 0);
       EXPECT_EQ(t.vek({"bookmark", "switch", "other"}).code, 0);
       t.put("f.txt", "a\nB1\nc\n");
       const auto o = t.commit("other side");
       EXPECT_EQ(t.vek({"bookmark", "switch", "main"}).code, 0);
       t.put("f.txt", "a\nB2\nc\n");
       t.put("g.txt", kLong + "main\n");
       const auto m = t.commit("main side");
       // Merged, both sides are the bookmark's and every change is named.
       EXPECT_EQ(t.vek({"merge", "other"}).code, 0);
       return {{base}, {o}, {m}, {o, m}};
     }},
    {"binary files and executable bits",
     [](CheckoutKeptTexts& t) -> CheckoutKeptTexts::States {
       t.put("bin.dat", std::string("\0\1\2 binary\0", 12));
       t.put("run.sh", "#!/bin/sh\necho one\n");
       t.put("same.sh", "#!/bin/sh\necho same\n");
       t.set_exec("run.sh", true);
       const auto s1 = t.commit("first");
       t.put("bin.dat", std::string("\0\3\4 other\0", 11));
       t.put("run.sh", "#!/bin/sh\necho two\n");
       t.set_exec("run.sh", false);
       t.set_exec("same.sh", true);
       t.put("tool.sh", "#!/bin/sh\necho tool\n");
       t.set_exec("tool.sh", true);
       const auto s2 = t.commit("second");
       t.remove("tool.sh");
       t.set_exec("run.sh", true);
       t.put("run.sh", "#!/bin/sh\necho three\n");
       t.set_exec("run.sh", true);
       const auto s3 = t.commit("third");
       return {{s1}, {s2}, {s3}};
     }},
    {"a file that is a directory in the other state",
     [](CheckoutKeptTexts& t) -> CheckoutKeptTexts::States {
       t.put("p", kLong);
       t.put("q/inner.txt", "inner\n");
       const auto s1 = t.commit("p a file");
       t.remove("p");
       t.remove("q");
       t.put("p/inside.txt", kLong);
       t.put("q", "inner\n");
       const auto s2 = t.commit("p a directory");
       return {{s1}, {s2}};
     }},
    {"line endings written by attribute",
     [](CheckoutKeptTexts& t) -> CheckoutKeptTexts::States {
       t.put("a.txt", "one\ntwo\n");
       t.put("b.md", "plain\n");
       const auto s1 = t.commit("first");
       t.put(".vekattributes", "*.txt eol=crlf\n");
       t.put("b.md", "plain\nmore\n");
       const auto s2 = t.commit("crlf");
       t.remove(".vekattributes");
       t.put("a.txt", "one\ntwo\n");
       const auto s3 = t.commit("plain again");
       return {{s1}, {s2}, {s3}};
     }},
};

// Every state in turn, back down to the first and up to the last again: each comes after
// several others, so texts set aside by any of them are taken back.
std::vector<std::size_t> walk(std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(i);
  for (std::size_t i = n - 1; i-- > 0;) out.push_back(i);
  for (std::size_t i = 1; i < n; ++i) out.push_back(i);
  return out;
}

TEST_F(CheckoutKeptTexts, SameAsWithoutKeptTextsOverATableOfHistories) {
  for (const History& h : kHistories) {
    SCOPED_TRACE(h.name);
    fs::remove_all(wc);
    fs::create_directories(wc);
    ASSERT_EQ(vek({"init"}).code, 0);
    const States states = h.build(*this);
    ASSERT_FALSE(HasFailure());
    const auto order = walk(states.size());
    // Both walks start from the last state checked out (a commit leaves the working copy on
    // every head, which may be more than that state).
    auto start = [&] {
      auto r = checkout(states.back());
      ASSERT_EQ(r.code, 0) << r.err;
    };
    // Without kept texts: each checkout finds none.
    std::vector<std::string> expected;
    start();
    for (std::size_t s : order) {
      forget_kept();
      auto r = checkout(states[s]);
      ASSERT_EQ(r.code, 0) << r.err;
      expected.push_back(r.out + r.err + picture());
    }
    // With them, from the same start.
    start();
    bool took_kept = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
      SCOPED_TRACE("checkout " + std::to_string(i) + " of the walk");
      std::vector<std::string> args = {"checkout"};
      args.insert(args.end(), states[order[i]].begin(), states[order[i]].end());
      auto r = timed(args);
      ASSERT_EQ(r.code, 0) << r.err;
      took_kept = took_kept || r.err.find("checkout: place kept texts") != std::string::npos;
      EXPECT_EQ(r.out + timing_free(r.err) + picture(), expected[i]);
    }
    EXPECT_TRUE(took_kept) << "no checkout of the walk took a kept text";
  }
}

// A kept text whose bytes no longer hash to the digest in its name (damaged, cut short,
// rewritten) is passed over: the checkout writes the text its graph gives.
TEST_F(CheckoutKeptTexts, DamagedKeptTextsAreNeverUsed) {
  // Coming back, the edited file is written over in place and the added ones are moved in.
  put("edited.txt", kLong);
  const auto s1 = commit("first");
  put("edited.txt", kLong + "more\n");
  put("a.txt", kLong);
  put("b.txt", "bee\n");
  put("dir/c.txt", "sea\n");
  const auto s2 = commit("second");
  const std::string at_s2 = picture();
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
  };
  const Damage damages[] = {
      {"other bytes of the same length", [](const fs::path& p) {
         std::string text = read_file(p.string());
         text[0] = text[0] == 'x' ? 'y' : 'x';
         std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
       }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"a directory in its place", [](const fs::path& p) {
         fs::remove(p);
         fs::create_directories(p / "x");
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    auto r = checkout({s1});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto kept = kept_names();
    ASSERT_EQ(kept.size(), 4u);
    for (const auto& n : kept) d.apply(kept_dir() / n);
    r = checkout({s2});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(picture(), at_s2);
  }
}

// Coming back, the kept texts moved into place leave the kept directory, those copied into
// place are removed from it, and what stays is exactly what this checkout set aside: the
// version of the file it wrote over.
TEST_F(CheckoutKeptTexts, KeptDirectoryHoldsOnlyWhatTheLastCheckoutSetAside) {
  put("edited.txt", kLong);
  const auto s1 = commit("first");
  put("edited.txt", kLong + "more\n");
  put("a.txt", kLong);
  put("dir/c.txt", "sea\n");
  const auto s2 = commit("second");
  const std::string at_s2 = picture();
  auto r = checkout({s1});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(kept_names().size(), 3u);  // the two removed files and the version written over
  r = timed({"checkout", s2});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("checkout: place kept texts"), std::string::npos);
  EXPECT_EQ(picture(), at_s2);
  const auto kept = kept_names();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file((kept_dir() / *kept.begin()).string()), kLong);
}

// Workspace add copies the texts of the working copy it is added from, never an edit made
// there since its manifest was written.
TEST_F(CheckoutKeptTexts, WorkspaceAddTakesOnlyTextsItsDonorStillHolds) {
  put("a.txt", kLong);
  put("b.txt", "bee\n");
  put("dir/c.txt", "sea\n");
  commit("first");
  put("b.txt", "edited, not committed\n");
  put("dir/c.txt", "sea\n");  // written again with the same bytes
  auto r = vek({"workspace", "add", "../ws2"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string ws2 = dir.path() + "/ws2";
  EXPECT_EQ(read_file(ws2 + "/a.txt"), kLong);
  EXPECT_EQ(read_file(ws2 + "/b.txt"), "bee\n");
  EXPECT_EQ(read_file(ws2 + "/dir/c.txt"), "sea\n");
  auto status = vek_in(ws2, {"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("nothing to commit"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace vek::e2e

namespace vek::e2e {
namespace {

// A workspace added starts from the same cached state file as the one it is added from, by a
// link: each replaces its own name when it writes the cache, so the other's stays as it was.
TEST_F(CheckoutKeptTexts, AddedWorkspaceSharesTheCachedStateUntilEitherReplacesIt) {
  put("a.txt", kLong);
  commit("first");
  // The cache follows a checkout: it then holds the state the new workspace starts from.
  ASSERT_EQ(vek({"checkout"}).code, 0);
  auto r = vek({"workspace", "add", "../ws2"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string ws2 = dir.path() + "/ws2";
  std::vector<fs::path> caches;
  for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "index"))
    if (const std::string n = e.path().filename().string(); n.starts_with("state-") && !n.ends_with(".previous"))
      caches.push_back(e.path());
  ASSERT_EQ(caches.size(), 2u);
  struct stat one, two;
  ASSERT_EQ(::stat(caches[0].c_str(), &one), 0);
  ASSERT_EQ(::stat(caches[1].c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino);
  const std::string shared = read_file(caches[0].string());
  // A commit in the new workspace may rewrite its cache; the first workspace's is untouched.
  std::ofstream(ws2 + "/b.txt", std::ios::binary) << "bee\n";
  r = vek_in(ws2, {"commit", "-m", "in ws2"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string a = read_file(caches[0].string()), b = read_file(caches[1].string());
  EXPECT_TRUE(a == shared || b == shared) << "the cache of the workspace that did not commit was rewritten";
  auto status = vek({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("nothing to commit"), std::string::npos) << status.out;
  EXPECT_EQ(read_file(wc + "/a.txt"), kLong);
}

}  // namespace
}  // namespace vek::e2e
