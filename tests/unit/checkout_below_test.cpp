// Checking out an earlier state starts from the workspace's cached state and takes the changes
// above the target away. On a table of histories, that checkout and one that rebuilds the
// target from scratch (no cached state) write the same files, manifest and state index.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <cctype>
#include <functional>
#include <map>

#include "core/ops/checkout/check_out.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/repo/load.hpp"
#include "core/worktree/manifest.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// A copy of the tree that keeps every modification time, so that the copy's manifest vouches
// for its files as the original's does.
void copy_keeping_times(const stdfs::path& from, const stdfs::path& to) {
  struct stat st;
  ASSERT_EQ(::lstat(from.c_str(), &st), 0) << from;
  if (S_ISDIR(st.st_mode)) {
    stdfs::create_directory(to);
    for (const auto& e : stdfs::directory_iterator(from)) copy_keeping_times(e.path(), to / e.path().filename());
  } else if (S_ISLNK(st.st_mode)) {
    stdfs::create_symlink(stdfs::read_symlink(from), to);
  } else {
    stdfs::copy_file(from, to);
    ::chmod(to.c_str(), st.st_mode & 07777);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << to;
}

// The working copy's files (not the repository): path -> bytes (or link target) and exec bit.
std::map<std::string, std::pair<std::string, bool>> files_of(const stdfs::path& root) {
  std::map<std::string, std::pair<std::string, bool>> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    if (rel == ".vek") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) out[rel] = {"-> " + stdfs::read_symlink(it->path()).string(), false};
    else if (it->is_regular_file())
      out[rel] = {testing::read(it->path()), (stdfs::status(it->path()).permissions() & stdfs::perms::owner_exec) !=
                                                 stdfs::perms::none};
    else if (it->is_directory()) out[rel + "/"] = {"", false};
  }
  return out;
}

// The manifest without the times, which differ between two checkouts by nature.
std::string manifest_without_times(Repo& r) {
  auto m = r.read_manifest();
  EXPECT_TRUE(m.has_value() && m->has_value());
  if (!m || !*m) return "";
  std::string out = std::string("conflicted=") + ((*m)->conflicted ? "1" : "0") + "\n";
  for (const auto& [path, e] : (*m)->entries())
    out += Manifest::format_entry(path, e.size, 0, e.digest, e.content_hash,
                                  e.graph_key ? std::optional<std::string>(*e.graph_key) : std::nullopt, e.executable);
  return out;
}

// One repository and its working copy, for one case of the table.
struct Round {
  TempDir dir;
  testing::EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  std::optional<Repo> repo_;

  Round() {
    auto r = repo::init(dir / "fast");
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (r) repo_.emplace(std::move(*r));
  }
  Repo& repo() { return *repo_; }
  stdfs::path wc() { return dir / "fast"; }
  void put(const std::string& rel, const std::string& text) { testing::write(wc() / rel, text); }
  void remove(const std::string& rel) { stdfs::remove_all(wc() / rel); }
  Hash commit() {
    auto h = commit::commit(repo(), "m", {}, CommitSelection::whole());
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    return h ? h->id : Hash{};
  }
  // The working copy's base: every head, also of changes that do not depend on each other.
  std::vector<Hash> heads() {
    auto wc = repo().working_copy_change();
    EXPECT_TRUE(wc.has_value());
    return wc ? wc->second.deps : std::vector<Hash>{};
  }
  void check_out(const std::vector<Hash>& heads) {
    auto r = checkout::check_out(repo(), heads, true, "vek checkout test");
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
};

struct Heads {
  std::vector<Hash> from, to;
};

struct Case {
  const char* name;
  // Lays down a history through the working copy; returns the state to start from and the
  // earlier one to check out (changes that do not need each other stay apart as heads).
  std::function<Heads(Round&)> build;
};

Hash base_history(Round& t) {
  t.put("a.txt", "one\ntwo\nthree\n");
  t.put("b.txt", "bee\n");
  t.put("empty.txt", "");
  t.put("d/c.txt", "see\n");
  t.put("p/q.txt", "queue\n");
  t.put("bin.dat", std::string("\0\1\2", 3));
  return t.commit();
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"edits",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.put("a.txt", "one\n2\nthree\n");
         t.put("empty.txt", "now full\n");
         t.put("d/c.txt", "sea\n");
         t.commit();
         t.put("a.txt", "one\n2\nthree\nfour\n");
         t.put("bin.dat", std::string("\0\3", 2));
         t.commit();
         return Heads{t.heads(), {c1}};
       }},
      {"edits, to the middle",
       [](Round& t) {
         base_history(t);
         t.put("a.txt", "one\n2\nthree\n");
         Hash c2 = t.commit();
         t.put("a.txt", "zero\none\n2\nthree\n");
         t.put("b.txt", "bee\nbee\n");
         t.commit();
         return Heads{t.heads(), {c2}};
       }},
      {"adds",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.put("n.txt", "new\n");
         t.put("d/e/f.txt", "deep\n");
         t.commit();
         return Heads{t.heads(), {c1}};
       }},
      {"deletes",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.remove("b.txt");
         t.remove("d");
         t.commit();
         return Heads{t.heads(), {c1}};
       }},
      {"moves",
       [](Round& t) {
         Hash c1 = base_history(t);
         stdfs::create_directories(t.wc() / "m");
         stdfs::rename(t.wc() / "a.txt", t.wc() / "m/a.txt");
         t.commit();
         return Heads{t.heads(), {c1}};
       }},
      {"a directory replaced by a file",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.remove("p");
         t.put("p", "now a file\n");
         t.commit();
         return Heads{t.heads(), {c1}};
       }},
      {"a file replaced by a directory",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.remove("b.txt");
         t.put("b.txt/inner.txt", "inner\n");
         t.commit();
         return Heads{t.heads(), {c1}};
       }},
      {"a conflicted target",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.put("a.txt", "one\nTWO\nthree\n");
         Hash c2 = t.commit();
         t.check_out({c1});
         t.put("a.txt", "one\ndeux\nthree\n");
         Hash c3 = t.commit();
         t.check_out({c2, c3});
         t.put("b.txt", "bee\nmore\n");
         t.commit();
         return Heads{t.heads(), {c2, c3}};
       }},
      {"one side of a conflict",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.put("a.txt", "one\nTWO\nthree\n");
         Hash c2 = t.commit();
         t.check_out({c1});
         t.put("a.txt", "one\ndeux\nthree\n");
         Hash c3 = t.commit();
         return Heads{{c2, c3}, {c2}};
       }},
  };
  return table;
}

class CheckoutBelow : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CheckoutBelow, TakingChangesAwayGivesWhatARebuildGives) {
  const Case& c = cases()[GetParam()];
  {
    Round t;
    ASSERT_TRUE(t.repo_.has_value());
    Heads heads = c.build(t);
    if (HasFailure()) return;
    // Start from `from`, with the cache written for it, as after a status there.
    t.check_out(heads.from);
    auto wc = t.repo().working_copy_change();
    ASSERT_TRUE(wc.has_value());
    ASSERT_TRUE(repo::load_state(t.repo(), wc->second.deps, {.cache = repo::CacheUse::Refresh}).has_value());
    t.repo_.reset();
    copy_keeping_times(t.dir / "fast", t.dir / "full");
    auto fast = Repo::open(t.dir / "fast", fs::posix());
    auto full = Repo::open(t.dir / "full", fs::posix());
    ASSERT_TRUE(fast.has_value() && full.has_value());
    ASSERT_TRUE(stdfs::remove(full->state_index_path()));

    auto fast_out = checkout::check_out(*fast, heads.to, false, "vek checkout test");
    auto full_out = checkout::check_out(*full, heads.to, false, "vek checkout test");
    ASSERT_TRUE(fast_out.has_value()) << fast_out.error().to_string();
    ASSERT_TRUE(full_out.has_value()) << full_out.error().to_string();
    EXPECT_EQ(fast_out->written, full_out->written);
    EXPECT_EQ(fast_out->removed, full_out->removed);
    EXPECT_EQ(fast_out->conflicted, full_out->conflicted);
    EXPECT_EQ(fast_out->notices, full_out->notices);
    EXPECT_EQ(files_of(t.dir / "fast"), files_of(t.dir / "full"));
    EXPECT_EQ(manifest_without_times(*fast), manifest_without_times(*full));

    // The state itself: the cache taken down to the target is written as a rebuild writes it.
    ASSERT_TRUE(repo::load_state(*fast, heads.to, {.cache = repo::CacheUse::Refresh}).has_value());
    stdfs::remove(full->state_index_path());
    ASSERT_TRUE(repo::load_state(*full, heads.to, {.cache = repo::CacheUse::Refresh}).has_value());
    EXPECT_EQ(testing::read(fast->state_index_path()), testing::read(full->state_index_path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Histories, CheckoutBelow, ::testing::Range(std::size_t{0}, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (char ch : std::string(cases()[info.param].name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

}  // namespace
}  // namespace vek
