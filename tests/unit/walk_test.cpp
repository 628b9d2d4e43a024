#include "core/worktree/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/worktree/ignore.hpp"
#include "core/worktree/working_tree.hpp"
#include "wtree_fixture.hpp"

namespace vek::repo {
namespace {

using testing::TempTree;

struct Walked {
  std::set<std::string> paths;  // relative paths, directories with a trailing "/"
  std::vector<std::string> errors;
};

Walked walk(const std::filesystem::path& root, bool parallel, EntryFilter filter = {}) {
  Walked out;
  std::mutex mu;
  WalkSettings settings{root, filter ? filter : [](const WalkEntry& e) { return !is_vek_entry(e); }};
  auto visit = [&](const WalkEvent& ev) {
    std::lock_guard lock(mu);
    if (!ev) {
      out.errors.push_back(ev.error().text);
      return WalkControl::Continue;
    }
    if (ev->is_root) return WalkControl::Continue;
    out.paths.insert(ev->rel + (ev->type == EntryType::Dir ? "/" : ""));
    return WalkControl::Continue;
  };
  if (parallel) walk_parallel(settings, visit, 4);
  else walk_sequential(settings, visit);
  return out;
}

// Both walks see the same entries; the sequential result is returned.
Walked walk_both(const std::filesystem::path& root) {
  Walked seq = walk(root, false);
  Walked par = walk(root, true);
  EXPECT_EQ(seq.paths, par.paths);
  return seq;
}

bool has(const Walked& w, const std::string& p) { return w.paths.contains(p); }

TEST(IgnoreRules, TableOfPatterns) {
  struct Case {
    const char* rules;
    const char* path;
    bool is_dir;
    IgnoreMatch want;
  };
  const Case cases[] = {
      {"*.log", "a.log", false, IgnoreMatch::Ignore},
      {"*.log", "d/e/a.log", false, IgnoreMatch::Ignore},
      {"*.log\n!keep.log", "d/keep.log", false, IgnoreMatch::Include},
      {"!keep.log\n*.log", "keep.log", false, IgnoreMatch::Ignore},  // the last matching line wins
      {"build/", "build", true, IgnoreMatch::Ignore},
      {"build/", "build", false, IgnoreMatch::None},  // directories only
      {"build/", "x/build", true, IgnoreMatch::Ignore},
      {"/build", "build", false, IgnoreMatch::Ignore},
      {"/build", "x/build", false, IgnoreMatch::None},  // anchored by the leading "/"
      {"doc/out", "doc/out", false, IgnoreMatch::Ignore},
      {"doc/out", "x/doc/out", false, IgnoreMatch::None},  // anchored by the inner "/"
      {"**/out", "x/y/out", false, IgnoreMatch::Ignore},
      {"a/**/z", "a/z", false, IgnoreMatch::Ignore},
      {"a/**/z", "a/b/c/z", false, IgnoreMatch::Ignore},
      {"a/**", "a/b/c", false, IgnoreMatch::Ignore},
      {"d/*", "d/e/f", false, IgnoreMatch::None},  // "*" stops at "/"
      {"\\#x", "#x", false, IgnoreMatch::Ignore},
      {"#x", "#x", false, IgnoreMatch::None},  // a comment
      {"\\!x", "!x", false, IgnoreMatch::Ignore},
      {"x\\ ", "x ", false, IgnoreMatch::Ignore},
      {"x  ", "x", false, IgnoreMatch::Ignore},  // trailing blanks dropped
      {"x\r\n", "x", false, IgnoreMatch::Ignore},
      {"[ab].c", "b.c", false, IgnoreMatch::Ignore},
      {"Foo", "foo", false, IgnoreMatch::None},
  };
  for (const Case& c : cases) {
    std::vector<std::string> errors;
    IgnoreFile f = IgnoreFile::parse(c.rules, "t", errors);
    EXPECT_TRUE(errors.empty()) << c.rules;
    EXPECT_EQ(f.match(c.path, c.is_dir), c.want) << c.rules << " ~ " << c.path;
  }
}

TEST(IgnoreRules, InvalidLineIsReportedAndTheOthersCount) {
  std::vector<std::string> errors;
  IgnoreFile f = IgnoreFile::parse("a\n[\nb\n", ".vekignore", errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], ".vekignore: line 2: invalid pattern \"[\"");
  EXPECT_EQ(f.match("a", false), IgnoreMatch::Ignore);
  EXPECT_EQ(f.match("b", false), IgnoreMatch::Ignore);
}

// Trees of ignore files, links and odd names: what each walk (both give the same) sees and
// does not see, with no error.
TEST(Walk, TableOfTreesAndWhatTheWalkSees) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;     // path, content
    std::vector<std::pair<std::string, std::string>> symlinks;  // target, link
    std::string root;                                           // walked subdirectory, or "" for the top
    std::vector<std::string> seen;
    std::vector<std::string> unseen;
  };
  const std::vector<Case> cases = {
      {"negation in a subdirectory; an excluded directory is not entered",
       {{".vekignore", "*.log\nbuild/\n!build/keep\n"},
        {"sub/.vekignore", "!keep.log\n"},
        {"sub/keep.log", "k"},
        {"sub/other.log", "o"},
        {"a.log", "a"},
        {"build/keep", "b"},
        {"src/main.c", "m"}},
       {},
       "",
       {"sub/keep.log", "src/main.c", ".vekignore"},  // hidden entries are walked
       {"sub/other.log", "a.log", "build/", "build/keep"}},
      {".vekignore decides before .ignore, and .gitignore is inert",
       {{".ignore", "*.tmp\nsecret\n"}, {".vekignore", "!*.tmp\n"}, {".gitignore", "*.c\n"}, {"a.tmp", ""},
        {"secret", ""}, {"x.c", ""}},
       {},
       "",
       {"a.tmp", "x.c"},  // a.tmp re-included by .vekignore, which is asked first
       {"secret"}},
      {"the nearest .vekignore with a match decides",
       {{".vekignore", "!*.dat\n"}, {"d/.vekignore", "*.dat\n"}, {"d/e/.vekignore", "unrelated\n"}, {"d/e/x.dat", ""},
        {"y.dat", ""}},
       {},
       "",
       {"y.dat"},
       {"d/e/x.dat"}},  // d's file matches first; the root's "!" is not asked
      {"ignore files above the root apply, matched against the path made absolute",
       {{".ignore", "*.anc\nrepo/sub/anchored\n"}, {"repo/a.anc", ""}, {"repo/sub/anchored", ""}, {"repo/sub/other", ""}},
       {},
       "repo",
       {"sub/other"},
       {"a.anc", "sub/anchored"}},
      {"symlinks are entries and are not followed",
       {{"outside/secret", "s"}, {"repo/a", "a"}},
       {{"../outside", "repo/link"}, {"a", "repo/alink"}},
       "repo",
       {"link", "alink"},  // reported as a link, not a directory
       {"link/", "link/secret"}},
      {"a symlinked ignore file is not read",
       {{"outside/rules", "*\n"}, {"repo/a", "a"}},
       {{"../outside/rules", "repo/.vekignore"}},
       "repo",
       {"a"},
       {}},
      {".vek entries are never seen",
       {{".vek/format", "x"}, {"sub/.vek", "file"}, {"sub/a", ""}},
       {},
       "",
       {"sub/a"},
       {".vek/", ".vek/format", "sub/.vek"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    for (const auto& [path, content] : c.files) t.write(path, content);
    for (const auto& [target, link] : c.symlinks) t.symlink(target, link);
    Walked w = walk_both(c.root.empty() ? t.root() : t / c.root);
    EXPECT_TRUE(w.errors.empty()) << w.errors.front();
    for (const auto& p : c.seen) EXPECT_TRUE(has(w, p)) << p;
    for (const auto& p : c.unseen) EXPECT_FALSE(has(w, p)) << p;
  }
}

// A name that is not UTF-8 cannot be stored: it is an error that names it, its bytes escaped,
// never an entry under a replaced name (which another file may have too). One an ignore rule
// matches by its valid start stays ignored.
TEST(Walk, NamesThatAreNotUtf8AreErrorsNotEntries) {
  TempTree t;
  t.write("ok", "");
  t.write("bad\xff" "name", "");
  t.write("bad\xfe" "name", "");
  t.write("dir\xfe/inside", "");
  t.write("skip\xff", "");
  t.write(".vekignore", "skip*\n");
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    Walked w = walk(t.root(), parallel);
    std::sort(w.errors.begin(), w.errors.end());
    EXPECT_EQ(w.errors, (std::vector<std::string>{"file name is not valid UTF-8: bad\\xfename",
                                                  "file name is not valid UTF-8: bad\\xffname",
                                                  "file name is not valid UTF-8: dir\\xfe"}));
    EXPECT_EQ(w.paths, (std::set<std::string>{".vekignore", "ok"}));
  }
  // The error carries the path as it is, for a caller that gathers every such name.
  std::vector<std::string> raw;
  walk_sequential(WalkSettings{t.root(), [](const WalkEntry& e) { return !is_vek_entry(e); }},
                  [&](const WalkEvent& ev) {
                    if (!ev) raw.push_back(ev.error().not_utf8);
                    return WalkControl::Continue;
                  });
  std::sort(raw.begin(), raw.end());
  EXPECT_EQ(raw, (std::vector<std::string>{"bad\xfe" "name", "bad\xff" "name", "dir\xfe"}));
}

TEST(Walk, BadPatternIsAnErrorAndTheOtherLinesCount) {
  TempTree t;
  t.write(".vekignore", "ok\n[\n");
  t.write("ok", "");
  t.write("kept", "");
  Walked w = walk(t.root(), true);
  ASSERT_EQ(w.errors.size(), 1u);
  EXPECT_EQ(w.errors[0], (t / ".vekignore").string() + ": line 2: invalid pattern \"[\"");
  EXPECT_FALSE(has(w, "ok"));
  EXPECT_TRUE(has(w, "kept"));
}

TEST(Walk, UnreadableDirectoryIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempTree t;
  t.write("locked/a", "");
  ::chmod((t / "locked").c_str(), 0);
  Walked w = walk(t.root(), true);
  ASSERT_EQ(w.errors.size(), 1u);
  EXPECT_EQ(w.errors[0].rfind("cannot read directory " + (t / "locked").string(), 0), 0u);
}

// A long listing is handed out in slices to several threads: each entry is still visited
// exactly once, with the directory's own ignore rules, below it as well as in it.
TEST(Walk, LongListingsAreVisitedOnceEachInSlices) {
  TempTree t;
  t.write("big/.vekignore", "*.tmp\nskipped/\n");
  for (int i = 0; i < 300; ++i) t.write("big/f" + std::to_string(i) + (i % 7 == 0 ? ".tmp" : ".txt"), "");
  for (int i = 0; i < 5; ++i) t.write("big/sub" + std::to_string(i) + "/inner.txt", "");
  t.write("big/skipped/never.txt", "");
  std::mutex mu;
  std::map<std::string, int> seen;
  walk_parallel({t.root(), {}}, [&](const WalkEvent& ev) {
    if (ev && !ev->is_root) {
      std::lock_guard lock(mu);
      ++seen[ev->rel];
    }
    return WalkControl::Continue;
  }, 4);
  for (const auto& [rel, n] : seen) EXPECT_EQ(n, 1) << rel;
  EXPECT_TRUE(seen.contains("big/f1.txt"));
  EXPECT_FALSE(seen.contains("big/f7.tmp"));
  EXPECT_TRUE(seen.contains("big/sub4/inner.txt"));
  EXPECT_FALSE(seen.contains("big/skipped/never.txt"));
  Walked both = walk_both(t.root());
  EXPECT_EQ(both.paths.size(), seen.size());
}

// The growing walk: a tree of the size it was told stays on the calling thread; a tree far
// larger than told (a new untracked tree) still gets more threads; both see every entry once.
TEST(Walk, GrowingWalkTakesThreadsAsTheTreeTurnsOutLarger) {
  struct Case {
    int dirs, files_per_dir;
    std::size_t expected;
    bool more_threads;
  };
  const Case cases[] = {
      {4, 20, 84, false},   // as told, and small: no thread started
      {40, 50, 10, true},   // 2,040 entries where 10 were told
  };
  for (const Case& c : cases) {
    TempTree t;
    for (int d = 0; d < c.dirs; ++d)
      for (int f = 0; f < c.files_per_dir; ++f) t.write("d" + std::to_string(d) + "/f" + std::to_string(f), "");
    std::mutex mu;
    std::map<std::string, int> seen;
    std::set<unsigned> workers;
    walk_parallel_growing({t.root(), {}}, [&](const WalkEvent& ev) {
      if (!ev || ev->is_root) return WalkControl::Continue;
      {
        std::lock_guard lock(mu);
        ++seen[ev->rel];
        workers.insert(ev->worker);
      }
      // Work enough per file that a started thread finds directories still queued.
      if (c.more_threads && ev->type == EntryType::File) ::usleep(100);
      return WalkControl::Continue;
    }, c.expected);
    SCOPED_TRACE(c.dirs);
    for (const auto& [rel, n] : seen) EXPECT_EQ(n, 1) << rel;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.dirs * (c.files_per_dir + 1)));
    Walked seq = walk(t.root(), false);
    EXPECT_EQ(seq.paths.size(), seen.size());
    if (c.more_threads) EXPECT_GT(workers.size(), 1u);
    else EXPECT_EQ(workers, std::set<unsigned>{0});
  }
}

TEST(Walk, ThreadsGrowWithTheWork) {
  EXPECT_EQ(walk_threads_for(0), 1u);
  EXPECT_EQ(walk_threads_for(599), 1u);
  EXPECT_EQ(walk_threads_for(4500), std::min(4u, default_walk_threads()));
  for (std::size_t calls : {600u, 5000u, 80000u, 1000000u}) {
    EXPECT_LE(walk_threads_for(calls), default_walk_threads());
    EXPECT_LE(walk_threads_for(calls), walk_threads_for(calls * 2));
  }
}

TEST(Walk, QuitStopsTheParallelWalk) {
  TempTree t;
  for (int i = 0; i < 200; ++i) t.write("d" + std::to_string(i % 10) + "/f" + std::to_string(i), "");
  std::atomic<int> visits{0};
  walk_parallel({t.root(), {}}, [&](const WalkEvent&) {
    ++visits;
    return WalkControl::Quit;
  }, 4);
  EXPECT_EQ(visits.load(), 1);  // the root quits; nothing more starts
}

TEST(Walk, NestedRepositoriesAreSkippedAndListed) {
  TempTree t;
  t.write("libs/x/.git/HEAD", "");
  t.write("libs/x/file", "");
  t.write("libs/y/.vek/format", "");
  t.write("gitfile/.git", "gitdir: elsewhere");
  t.symlink("nowhere", "dangling/.git");
  t.write("dangling/f", "");
  t.write(".git/config", "");  // the root's own .git is walked
  NestedRepositories nested;
  Walked w = walk(t.root(), true, [&](const WalkEntry& e) { return skip_nested_repositories(nested, e); });
  EXPECT_FALSE(has(w, "libs/x/"));
  EXPECT_FALSE(has(w, "libs/x/file"));
  EXPECT_FALSE(has(w, "libs/y/"));
  EXPECT_FALSE(has(w, "gitfile/"));
  EXPECT_TRUE(has(w, "dangling/f"));
  EXPECT_TRUE(has(w, ".git/config"));
  std::set<std::string> listed;
  for (auto& p : nested.paths) listed.insert(p.lexically_relative(t.root()).string());
  EXPECT_EQ(listed, (std::set<std::string>{"libs/x", "libs/y", "gitfile"}));
}

// Finding nested repositories from their own listing skips what the entry filter skips and
// lists the same directories; only the nested directory itself is still yielded.
TEST(Walk, NestedRepositoriesFoundFromTheListingAsByTheFilter) {
  TempTree t;
  t.write("libs/x/.git/HEAD", "");
  t.write("libs/x/file", "");
  t.write("libs/y/.vek/format", "");
  t.write("libs/z/deep/.vek", "");  // a file named .vek counts too
  t.write("libs/z/deep/f", "");
  t.write("libs/z/g", "");
  t.write("gitfile/.git", "gitdir: elsewhere");
  t.write("gitfile/f", "");
  t.symlink("nowhere", "dangling/.git");
  t.write("dangling/f", "");
  t.write("real/inner/f", "");
  t.symlink("../real", "linked/.git");  // a link to a directory counts
  t.write("linked/f", "");
  t.write("ignored/.git/HEAD", "");
  t.write("ignored/f", "");
  t.write(".vekignore", "ignored\n");
  t.write(".git/config", "");  // the root's own .git is walked
  t.write(".vek/format", "");  // the root's own .vek is dropped
  auto files = [](const Walked& w) {
    std::set<std::string> out;
    for (const auto& p : w.paths)
      if (!p.ends_with("/")) out.insert(p);
    return out;
  };
  auto listed = [&](NestedRepositories& n) {
    std::set<std::string> out;
    for (auto& p : n.paths) out.insert(p.lexically_relative(t.root()).string());
    return out;
  };
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    NestedRepositories by_filter, by_listing;
    Walked filtered = walk(t.root(), parallel, [&](const WalkEntry& e) { return skip_nested_repositories(by_filter, e); });
    Walked found;
    {
      std::mutex mu;
      const WalkSettings settings = nested_aware_settings(t.root(), by_listing);
      auto visit = [&](const WalkEvent& ev) {
        std::lock_guard lock(mu);
        if (ev && !ev->is_root) found.paths.insert(ev->rel + (ev->type == EntryType::Dir ? "/" : ""));
        return WalkControl::Continue;
      };
      if (parallel) walk_parallel(settings, visit, 4);
      else walk_sequential(settings, visit);
    }
    EXPECT_EQ(files(found), files(filtered));
    EXPECT_EQ(listed(by_listing), listed(by_filter));
    EXPECT_EQ(listed(by_listing), (std::set<std::string>{"libs/x", "libs/y", "libs/z/deep", "gitfile", "linked"}));
    EXPECT_TRUE(has(found, "libs/x/"));  // yielded, not entered
    EXPECT_FALSE(has(found, "libs/x/file"));
    EXPECT_TRUE(has(found, "dangling/f"));
    EXPECT_TRUE(has(found, ".git/config"));
    EXPECT_FALSE(has(found, ".vek/format"));
  }
}

TEST(WorkingTree, AttributeFilesOfTheWholeTree) {
  TempTree t;
  t.write(".vekignore", "/.vekattributes\nignored/\n");
  t.write(".vekattributes", "*.png binary\n");
  t.write("assets/.vekattributes", "*.png text\n");
  t.write("ignored/.vekattributes", "*.png lockable\n");
  t.write("nested/.git/HEAD", "");
  t.write("nested/.vekattributes", "*.bin nocompress\n");
  AttributeRules rules = walk_working_tree(t.root());
  EXPECT_EQ(Attributes::for_path(rules, "x.png").binary, Attributes::IsBinary);  // the root file despite .vekignore
  EXPECT_EQ(Attributes::for_path(rules, "assets/x.png").binary, Attributes::Text);
  EXPECT_FALSE(Attributes::for_path(rules, "ignored/x.png").lockable);
  EXPECT_TRUE(Attributes::for_path(rules, "nested/a.bin").nocompress);  // found inside a nested repository
}

TEST(WorkingTree, AttributeFilesAboveChosenPathsGiveTheWholeTreesAttributes) {
  TempTree t;
  t.write(".vekignore", "ignored/\n");
  t.write(".vekattributes", "*.c eol=crlf\n*.png binary\n");
  t.write("a/.vekattributes", "*.c -eol\n");
  t.write("a/b/.vekattributes", "*.c eol=lf\nx.c lockable\n");
  t.write("a/bb/.vekattributes", "*.c nocompress\n");  // a sibling whose name starts like "a/b"
  t.write("c/.vekattributes", "** eol=lf lockable\n");
  t.write("ignored/.vekattributes", "*.c lockable\n");
  t.write("nested/.git/HEAD", "");
  t.write("nested/.vekattributes", "*.c nocompress\n");
  t.write("real/.vekattributes", "*.c eol=lf\n");
  t.symlink("real", "linked");  // not walked into
  const std::vector<std::string> all{"a/b/x.c", "a/b/y.c", "a/bb/z.c", "a/w.c",       "c/d/e.c", "top.c",
                                     "top.png", "ignored/k.c", "nested/n.c", "linked/l.c", "real/r.c"};
  const AttributeRules whole = walk_working_tree(t.root());
  const std::vector<std::vector<std::string>> chosen{
      all, {"a/b/x.c"}, {"a/w.c"}, {"a/bb/z.c", "top.c"}, {"c/d/e.c"}, {"ignored/k.c", "nested/n.c", "linked/l.c"}, {"top.png"}, {}};
  for (const auto& paths : chosen) {
    const AttributeRules above = walk_working_tree_above(t.root(), paths);
    for (const auto& path : paths) EXPECT_EQ(Attributes::for_path(above, path), Attributes::for_path(whole, path)) << path;
  }
  // The files below other directories were not read: their rules are missing, not merely unmatched.
  EXPECT_LT(walk_working_tree_above(t.root(), std::vector<std::string>{"a/w.c"}).rules.size(), whole.rules.size());
  EXPECT_EQ(walk_working_tree_above(t.root(), std::vector<std::string>{}).rules.size(), 2u);  // the root's own
  // And what they give is what the files say.
  const AttributeRules x = walk_working_tree_above(t.root(), std::vector<std::string>{"a/b/x.c"});
  EXPECT_EQ(Attributes::for_path(x, "a/b/x.c").eol, Attributes::Lf);
  EXPECT_TRUE(Attributes::for_path(x, "a/b/x.c").lockable);
  EXPECT_EQ(Attributes::for_path(whole, "a/w.c").eol, Attributes::Unset);
  EXPECT_EQ(Attributes::for_path(whole, "top.c").eol, Attributes::Crlf);
  EXPECT_FALSE(Attributes::for_path(whole, "ignored/k.c").lockable);
  EXPECT_TRUE(Attributes::for_path(whole, "nested/n.c").nocompress);
  EXPECT_EQ(Attributes::for_path(whole, "linked/l.c").eol, Attributes::Crlf);
}

TEST(PathFilter, EntriesAdmitThemselvesAndWhatLiesBelow) {
  std::vector<std::string> none;
  EXPECT_TRUE(path_in_filter(none, "anything"));
  std::vector<std::string> docs{"docs"};
  EXPECT_TRUE(path_in_filter(docs, "docs"));
  EXPECT_TRUE(path_in_filter(docs, "docs/x"));
  EXPECT_FALSE(path_in_filter(docs, "docsx"));
  EXPECT_FALSE(path_in_filter(docs, "other/docs"));

  std::vector<std::string> slash{"docs/"};
  EXPECT_TRUE(inspect::path_matches_any(slash, "docs/a.txt"));
  EXPECT_FALSE(inspect::path_matches_any(slash, "docs"));
  EXPECT_FALSE(inspect::path_matches_any(slash, "docsx/a.txt"));
  EXPECT_TRUE(inspect::path_matches_any(docs, "docs"));
  EXPECT_TRUE(inspect::path_matches_any(docs, "docs/a.txt"));
}

}  // namespace
}  // namespace vek::repo
