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
#include "core/ops/workspace/workspaces.hpp"
#include "core/fs/fs.hpp"
#include "core/repo/load.hpp"
#include "core/repo/state_cache.hpp"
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
  std::optional<Repo> second;  // a second workspace, where a case adds one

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
  // A checkpoint of the state of `heads` under `name`.
  void checkpoint(std::string_view name, const std::vector<Hash>& heads) {
    auto full = repo::load_state(repo(), heads, {.history_only = false});
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    auto id = repo().store_checkpoint(name, *full, heads);
    EXPECT_TRUE(id.has_value()) << id.error().to_string();
  }
  // No cached state of either kind: the next load starts from a checkpoint when one serves, so
  // that the files' records have its graphs as their bases.
  void forget_cached_states() {
    stdfs::remove(repo().state_index_path());
    stdfs::remove(repo::previous_state_path(repo()));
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
  // Whether the cached state of `from` is taken down to `to`, rather than `to` rebuilt.
  bool taken_down = true;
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
      // Files only, named as files elsewhere: the stored view is patched where it lies, and
      // only the entries bearing those names are read, so the others of that name must stay.
      {"files named as others elsewhere",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.put("d/a.txt", "another a\n");
         t.put("p/b.txt", "another bee\n");
         t.remove("b.txt");
         t.put("d/c.txt", "sea\n");
         t.commit();
         t.put("q.txt", "queue, at the top\n");
         t.remove("p/q.txt");
         t.commit();
         return Heads{t.heads(), {c1}};
       }},
      {"a directory renamed",
       [](Round& t) {
         Hash c1 = base_history(t);
         stdfs::rename(t.wc() / "p", t.wc() / "r");
         t.commit();
         return Heads{t.heads(), {c1}};
       }},
      {"deleted, then added again at the same path",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.remove("b.txt");
         t.commit();
         t.put("b.txt", "another bee\n");
         t.commit();
         return Heads{t.heads(), {c1}};
       }},
      {"added again, only the new file taken away",
       [](Round& t) {
         base_history(t);
         t.remove("b.txt");
         Hash c2 = t.commit();
         t.put("b.txt", "another bee\n");
         t.commit();
         return Heads{t.heads(), {c2}};
       }},
      {"moved and edited",
       [](Round& t) {
         Hash c1 = base_history(t);
         stdfs::rename(t.wc() / "a.txt", t.wc() / "d/a.txt");
         t.put("d/a.txt", "one\ntwo\nthree\nfour\n");
         t.commit();
         return Heads{t.heads(), {c1}};
       }},
      {"made executable",
       [](Round& t) {
         Hash c1 = base_history(t);
         stdfs::permissions(t.wc() / "b.txt", stdfs::perms::owner_exec, stdfs::perm_options::add);
         t.commit();
         return Heads{t.heads(), {c1}};
       }},
      {"a name clash taken away",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.put("n.txt", "mine\n");
         Hash c2 = t.commit();
         t.check_out({c1});
         t.put("n.txt", "theirs\n");
         Hash c3 = t.commit();
         return Heads{{c2, c3}, {c2}};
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
      // The cached state is the checkpoint's: the edits taken away are in its graphs, not
      // pending, and the target is built from the changes.
      {"below a checkpoint",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.put("a.txt", "one\nTWO\nthree\n");
         t.commit();
         t.put("a.txt", "one\nTWO\nthree\nfour\n");
         t.put("b.txt", "bee\nbuzz\n");
         t.commit();
         const std::vector<Hash> all = t.heads();
         t.checkpoint(t.repo().config.bookmark, all);
         t.forget_cached_states();
         return Heads{all, {c1}};
       },
       false},
      // The same, with an older checkpoint below the target: it serves, the later one not.
      {"between two checkpoints",
       [](Round& t) {
         Hash c1 = base_history(t);
         t.checkpoint("older", {c1});
         t.put("a.txt", "one\nTWO\nthree\n");
         t.put("d/c.txt", "see\nsaw\n");
         Hash c2 = t.commit();
         t.put("a.txt", "one\nTWO\nthree\nfour\n");
         t.remove("b.txt");
         t.commit();
         const std::vector<Hash> all = t.heads();
         t.checkpoint(t.repo().config.bookmark, all);
         t.forget_cached_states();
         return Heads{all, {c2}};
       },
       false},
      // A tree wide enough that the checkout writes the cached state on a thread of its own
      // while it writes the files: the file is the one written after them.
      {"a wide tree",
       [](Round& t) {
         for (int d = 0; d < 45; ++d)
           for (int f = 0; f < 100; ++f)
             t.put("w" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", std::to_string(d * 100 + f) + "\n");
         Hash c1 = base_history(t);
         t.put("w3/f7.txt", "edited\n");
         t.remove("w9/f1.txt");
         t.put("w44/new.txt", "new\n");
         t.commit();
         return Heads{t.heads(), {c1}};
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
    stdfs::remove(repo::previous_state_path(*full));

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
    stdfs::remove(repo::previous_state_path(*full));
    ASSERT_TRUE(repo::load_state(*full, heads.to, {.cache = repo::CacheUse::Refresh}).has_value());
    EXPECT_EQ(testing::read(fast->state_index_path()), testing::read(full->state_index_path()));
  }
}

// The state ascertained from scratch: no cached file of either kind.
std::string rebuilt_state_file(Repo& r, const std::vector<Hash>& heads);

// The cached state of the later heads taken down to the earlier ones, and none rebuilt: written,
// it is the file a load from no cached state writes.
TEST_P(CheckoutBelow, TheCachedStateIsTakenDown) {
  const Case& c = cases()[GetParam()];
  Round t;
  ASSERT_TRUE(t.repo_.has_value());
  Heads heads = c.build(t);
  if (HasFailure()) return;
  t.check_out(heads.from);
  ASSERT_TRUE(repo::load_state(t.repo(), heads.from, {.cache = repo::CacheUse::Refresh}).has_value());
  stdfs::remove(repo::previous_state_path(t.repo()));
  auto served = repo::cached_state(t.repo(), heads.to, /*take_down=*/true);
  ASSERT_TRUE(served.has_value()) << served.error().to_string();
  ASSERT_EQ(served->has_value(), c.taken_down);
  if (!*served) return;
  EXPECT_FALSE((*served)->exact);
  repo::write_state_cache(t.repo(), (*served)->state, heads.to);
  const std::string taken = testing::read(t.repo().state_index_path());
  EXPECT_EQ(taken, rebuilt_state_file(t.repo(), heads.to));
}

std::string rebuilt_state_file(Repo& r, const std::vector<Hash>& heads) {
  stdfs::remove(r.state_index_path());
  stdfs::remove(repo::previous_state_path(r));
  EXPECT_TRUE(repo::load_state(r, heads, {.cache = repo::CacheUse::Refresh}).has_value());
  return testing::read(r.state_index_path());
}

// Checking out the earlier state and coming back: the way back reads the file the first
// checkout replaced, and writes, checks out and keeps exactly what a checkout without any cached
// state does; the file of the earlier state stays as the previous one.
TEST_P(CheckoutBelow, ComingBackReadsThePreviousFileAndGivesWhatARebuildGives) {
  const Case& c = cases()[GetParam()];
  Round t;
  ASSERT_TRUE(t.repo_.has_value());
  Heads heads = c.build(t);
  if (HasFailure()) return;
  t.check_out(heads.from);
  ASSERT_TRUE(repo::load_state(t.repo(), heads.from, {.cache = repo::CacheUse::Refresh}).has_value());
  const std::string from_file = testing::read(t.repo().state_index_path());
  t.check_out(heads.to);
  const std::string to_file = testing::read(t.repo().state_index_path());
  EXPECT_EQ(testing::read(repo::previous_state_path(t.repo())), from_file);
  {
    // The current file, kept for the command, is let go once the previous one serves (a large
    // tree's two files are never held at once); asked for again, it is read again.
    repo::KeepCacheFile keep(t.repo());
    auto current = repo::checked_cache_file(t.repo());
    ASSERT_NE(current, nullptr);
    const std::vector<Hash> current_heads = current->heads;
    current.reset();
    ASSERT_NE(t.repo().state_file_memo, nullptr);
    auto served = repo::cached_state(t.repo(), heads.from, /*take_down=*/true);
    ASSERT_TRUE(served.has_value() && served->has_value());
    EXPECT_TRUE((*served)->exact);
    EXPECT_TRUE((*served)->previous);
    EXPECT_EQ(t.repo().state_file_memo, nullptr);
    auto again = repo::checked_cache_file(t.repo());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->heads, current_heads);
  }
  t.repo_.reset();
  copy_keeping_times(t.dir / "fast", t.dir / "full");
  auto fast = Repo::open(t.dir / "fast", fs::posix());
  auto full = Repo::open(t.dir / "full", fs::posix());
  ASSERT_TRUE(fast.has_value() && full.has_value());
  stdfs::remove(full->state_index_path());
  stdfs::remove(repo::previous_state_path(*full));

  auto fast_out = checkout::check_out(*fast, heads.from, false, "vek checkout test");
  auto full_out = checkout::check_out(*full, heads.from, false, "vek checkout test");
  ASSERT_TRUE(fast_out.has_value()) << fast_out.error().to_string();
  ASSERT_TRUE(full_out.has_value()) << full_out.error().to_string();
  EXPECT_EQ(fast_out->written, full_out->written);
  EXPECT_EQ(fast_out->removed, full_out->removed);
  EXPECT_EQ(fast_out->conflicted, full_out->conflicted);
  EXPECT_EQ(fast_out->notices, full_out->notices);
  EXPECT_EQ(files_of(t.dir / "fast"), files_of(t.dir / "full"));
  EXPECT_EQ(manifest_without_times(*fast), manifest_without_times(*full));

  // The two files swapped places: the one of the state come back to is current again.
  EXPECT_EQ(testing::read(fast->state_index_path()), from_file);
  EXPECT_EQ(testing::read(repo::previous_state_path(*fast)), to_file);
  EXPECT_EQ(rebuilt_state_file(*full, heads.from), from_file);
}

INSTANTIATE_TEST_SUITE_P(Histories, CheckoutBelow, ::testing::Range(std::size_t{0}, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (char ch : std::string(cases()[info.param].name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });


// What could make the previous file serve a wrong state: it is served only for exactly the heads
// it was written for, read whole and checked, and each workspace has its own. In every case the
// state served for the target is the one a load from no cached file gives.
struct Risk {
  const char* name;
  // Leaves the workspace to load in `which` and returns the heads to load there.
  std::function<std::vector<Hash>(Round&, Repo*& which)> build;
  bool from_previous;  // whether the previous file serves it
};

std::vector<Hash> three_commits(Round& t) {
  Hash c1 = base_history(t);
  t.put("a.txt", "one\n2\nthree\n");
  t.commit();
  t.put("b.txt", "bee\nbuzz\n");
  t.commit();
  return {c1};
}

// The state files of one workspace under `.vek/index`.
std::size_t state_files(Repo& r) {
  std::size_t n = 0;
  for (const auto& e : stdfs::directory_iterator(r.state_index_path().parent_path()))
    if (e.path().filename().string().starts_with(r.state_index_path().filename().string())) ++n;
  return n;
}

// The cached file written for the working copy's base, as the first status after a commit does.
void refresh(Repo& r) {
  auto wc = r.working_copy_change();
  ASSERT_TRUE(wc.has_value());
  ASSERT_TRUE(repo::load_state(r, wc->second.deps, {.cache = repo::CacheUse::Refresh}).has_value());
}

const std::vector<Risk>& risks() {
  static const std::vector<Risk> table = {
      {"back to the later state",
       [](Round& t, Repo*&) {
         const std::vector<Hash> c1 = three_commits(t);
         const std::vector<Hash> later = t.heads();
         for (int i = 0; i < 3; ++i) {
           t.check_out(c1);
           t.check_out(later);
         }
         t.check_out(c1);
         // Never more than the current file and the previous one, however often it goes.
         EXPECT_EQ(state_files(t.repo()), 2u);
         return later;
       },
       true},
      {"a commit on the earlier state, then back to both",
       [](Round& t, Repo*&) {
         const std::vector<Hash> c1 = three_commits(t);
         std::vector<Hash> both = t.heads();
         t.check_out(c1);
         t.put("a.txt", "one\nuno\nthree\n");
         both.push_back(t.commit());
         refresh(t.repo());
         // The earlier state's file is now the previous one, the later state's gone; the
         // previous file holds part of the target but was not written for it.
         return both;
       },
       false},
      {"back to the earlier state after a commit on it",
       [](Round& t, Repo*&) {
         const std::vector<Hash> c1 = three_commits(t);
         t.check_out(c1);
         t.put("a.txt", "one\nuno\nthree\n");
         t.commit();
         refresh(t.repo());
         return c1;
       },
       true},
      {"the previous file damaged",
       [](Round& t, Repo*&) {
         const std::vector<Hash> c1 = three_commits(t);
         t.check_out(c1);
         const stdfs::path previous = repo::previous_state_path(t.repo());
         std::string bytes = testing::read(previous);
         bytes.back() = static_cast<char>(bytes.back() ^ 1);
         testing::write(previous, bytes);
         return std::vector<Hash>{};  // filled in below: the heads the previous file names
       },
       false},
      {"each workspace its own previous file",
       [](Round& t, Repo*& which) {
         const std::vector<Hash> c1 = three_commits(t);
         const std::vector<Hash> later = t.heads();
         t.check_out(c1);
         t.check_out(later);  // this workspace's previous file: c1
         auto own = repo::cached_state(t.repo(), c1, true);
         EXPECT_TRUE(own && *own && (*own)->previous);
         auto added = workspace::add_workspace(t.repo(), t.dir / "second", std::nullopt);
         EXPECT_TRUE(added.has_value()) << added.error().to_string();
         if (!added) return c1;
         t.second.emplace(std::move(*added));
         EXPECT_NE(repo::previous_state_path(*t.second), repo::previous_state_path(t.repo()));
         testing::write(t.dir / "second" / "b.txt", "bee\nhum\n");
         EXPECT_TRUE(commit::commit(*t.second, "m", {}, CommitSelection::whole()).has_value());
         which = &*t.second;
         return c1;  // held by the first workspace's previous file, never by the second's
       },
       false},
  };
  return table;
}

class PreviousFileRisks : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PreviousFileRisks, ServesOnlyTheStateItWasWrittenFor) {
  const Risk& c = risks()[GetParam()];
  Round t;
  ASSERT_TRUE(t.repo_.has_value());
  Repo* which = &t.repo();
  std::vector<Hash> target = c.build(t, which);
  if (HasFailure()) return;
  if (target.empty()) {
    auto named = repo::cached_heads(fs::posix(), repo::previous_state_path(*which));
    ASSERT_TRUE(named.has_value());
    target = *named;
  }
  auto served = repo::cached_state(*which, target, /*take_down=*/true);
  ASSERT_TRUE(served.has_value()) << served.error().to_string();
  const bool from_previous = *served && (*served)->previous;
  EXPECT_EQ(from_previous, c.from_previous);
  std::optional<std::string> served_file;
  if (*served) {
    repo::write_state_cache(*which, (*served)->state, target);
    served_file = testing::read(which->state_index_path());
  }
  const std::string rebuilt = rebuilt_state_file(*which, target);
  if (served_file) {
    EXPECT_EQ(*served_file, rebuilt);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviousFileRisks, ::testing::Range(std::size_t{0}, risks().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (char ch : std::string(risks()[info.param].name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

}  // namespace
}  // namespace vek
