// The selective snapshot (clean files taken from the manifest, left unrendered) against the full
// one (every file rendered and compared) and against one without any manifest (every file
// read): on each kind of edit they must record the same change and report the same paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/objects/state_object.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/worktree/scan.hpp"
#include "core/worktree/scan_base.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/store/store.hpp"
#include "tests/unit/key_pass_util.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/work_above.hpp"

namespace vek {
namespace {

using namespace vek::testing;
using K = PathChangeKind;
namespace stdfs = std::filesystem;

class FastFullSnapshotRepo {
 public:
  FastFullSnapshotRepo() {
    auto r = repo::init(wc);
    if (!r) throw std::runtime_error(r.error().to_string());
    repo_.emplace(std::move(*r));
  }
  Repo& repo() { return *repo_; }

  // Files get a time well before any manifest unless `fresh`, so that they are judged by size
  // and time.
  void put(const std::string& rel, const std::string& text, bool exec = false, bool fresh = false) {
    write(wc / rel, text);
    stdfs::permissions(wc / rel, exec ? stdfs::perms::owner_all : (stdfs::perms::owner_read | stdfs::perms::owner_write));
    if (!fresh) set_time(rel, now() - 100 * kSecond);
  }
  static constexpr std::int64_t kSecond = 1'000'000'000;
  static std::int64_t now() {
    timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t(t.tv_sec) * kSecond + t.tv_nsec;
  }
  void set_time(const std::string& rel, std::int64_t ns) {
    timespec t[2];
    t[0].tv_sec = ns / kSecond;
    t[0].tv_nsec = ns % kSecond;
    t[1] = t[0];
    ::utimensat(AT_FDCWD, (wc / rel).c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
  std::int64_t time_of(const std::string& rel) {
    struct stat st;
    ::lstat((wc / rel).c_str(), &st);
    return std::int64_t(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
  }

  WorkingCopySnapshot snap(bool selective) {
    auto s = snapshot::snapshot(repo(), "vek status", selective);
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
  }
  // The snapshots that hand back a partial render: status's and diff's, and the commit's.
  WorkingCopySnapshot snap_partial(bool storing) {
    auto s = storing ? snapshot::snapshot_storing(repo(), "vek status") : snapshot::snapshot_reading(repo(), "vek status");
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
  }
  // The manifest file as it stands, and put back so that the next snapshot starts from it.
  std::string manifest_text() { return read(repo().manifest_path()); }
  void restore_manifest(const std::string& text) {
    write(repo().manifest_path(), text);
    repo().manifest_cache.reset();
  }

  // A normal change from the working copy as it is, built on the working copy's base.
  Hash record_normal() {
    WorkingCopySnapshot s = snap(false);
    Change c = s.change;
    c.kind = ChangeKind::Normal;
    c.change_id = ChangeId::random();
    c.message = "base";
    std::optional<StoreError> failure;
    auto bytes = c.encode_storing_texts(store::store_sink(repo().store, failure), failure);
    if (!bytes) throw std::runtime_error("encoding failed");
    return *repo().store.put(ObjectKind::Change, *bytes);
  }
  // Makes the working copy a fresh change above `heads`.
  void work_above(const std::vector<Hash>& heads) {
    if (!testing::work_above(repo(), heads)) throw std::runtime_error("recording failed");
  }
  Hash commit() {
    Hash h = record_normal();
    work_above({h});
    return h;
  }

  TempDir dir;
  EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  stdfs::path wc = dir / "wc";
  std::optional<Repo> repo_;
};

// The paths status lists as conflicted, in its order.
std::vector<std::string> conflicted_paths(const MaterializedState& rendered) {
  std::vector<std::string> out;
  for (const auto& [path, f] : rendered.files)
    if (f.is_conflicted()) out.push_back(path);
  return out;
}

std::vector<PathChange> changes(std::initializer_list<std::pair<std::string, PathChangeKind>> list) {
  std::vector<PathChange> out;
  for (const auto& [p, k] : list) out.push_back({p, k});
  return out;
}

struct FastFullCase {
  std::string name;
  std::function<void(FastFullSnapshotRepo&)> base;  // the committed files
  std::function<void(FastFullSnapshotRepo&)> edit;  // after the manifest holds the graph keys
  std::vector<PathChange> expected;
};

void standard_base(FastFullSnapshotRepo& r) {
  r.put("a.txt", "a1\na2\na3\n");
  r.put("b.txt", "b1\nb2\n");
  r.put("d/c.txt", "c1\nc2\nc3\nc4\nc5\nc6\n");
  r.put("d/e/f.txt", "f\n");
  r.put("run.sh", "echo\n", true);
  r.put("bin.dat", std::string("\0\1\2", 3));
  r.commit();
}

std::vector<FastFullCase> fast_full_cases() {
  return {
      {"nothing edited", standard_base, [](FastFullSnapshotRepo&) {}, {}},
      {"one edit", standard_base, [](FastFullSnapshotRepo& r) { r.put("b.txt", "b1\nB2\n"); },
       changes({{"b.txt", K::Modified}})},
      {"adds, one in a new directory", standard_base,
       [](FastFullSnapshotRepo& r) {
         r.put("new.txt", "n\n");
         r.put("x/y/z.txt", "z\n");
       },
       changes({{"new.txt", K::Added}, {"x/y/z.txt", K::Added}})},
      {"deletes, a whole directory too", standard_base,
       [](FastFullSnapshotRepo& r) {
         stdfs::remove(r.wc / "a.txt");
         stdfs::remove_all(r.wc / "d/e");
       },
       changes({{"a.txt", K::Removed}, {"d/e", K::Removed}, {"d/e/f.txt", K::Removed}})},
      {"rename", standard_base,
       [](FastFullSnapshotRepo& r) {
         stdfs::remove(r.wc / "d/c.txt");
         r.put("moved.txt", "c1\nc2\nc3\nc4\nc5\nc6\n");
       },
       changes({{"moved.txt", K::Renamed}})},
      {"exec bit on and off", standard_base,
       [](FastFullSnapshotRepo& r) {
         r.put("a.txt", "a1\na2\na3\n", true);
         r.put("run.sh", "echo\n", false);
       },
       changes({{"a.txt", K::ModeChanged}, {"run.sh", K::ModeChanged}})},
      {"exec bits not recorded on this file system", standard_base,
       [](FastFullSnapshotRepo& r) {
         // The recorded bit stands for the file's: run.sh loses its bit without a change.
         r.repo().exec_bits = false;
         stdfs::permissions(r.wc / "run.sh", stdfs::perms::owner_read | stdfs::perms::owner_write);
         stdfs::permissions(r.wc / "a.txt", stdfs::perms::owner_all);
         r.put("b.txt", "b1\nB2\n");
       },
       changes({{"b.txt", K::Modified}})},
      {"sparse: edits inside and outside the kept paths", standard_base,
       [](FastFullSnapshotRepo& r) {
         r.repo().config.filter_paths = {"d"};
         r.put("d/c.txt", "c1\nc2\n");
         r.put("d/new.txt", "n\n");
         r.put("b.txt", "b1\nB2\n");
       },
       changes({{"d/c.txt", K::Modified}, {"d/new.txt", K::Added}})},
      {"file becomes a link", standard_base,
       [](FastFullSnapshotRepo& r) {
         stdfs::remove(r.wc / "b.txt");
         stdfs::create_symlink("a.txt", r.wc / "b.txt");
       },
       changes({{"b.txt", K::Modified}})},
      {"ignored files and a new ignore file", standard_base,
       [](FastFullSnapshotRepo& r) {
         r.put(".vekignore", "*.log\n");
         r.put("noise.log", "ignored\n");
         r.put("d/more.log", "ignored\n");
       },
       changes({{".vekignore", K::Added}})},
      {"an edit in the racy window, same size and time", standard_base,
       [](FastFullSnapshotRepo& r) {
         // Recorded while fresh, so the manifest cannot vouch for it by time; then changed
         // within the same size and time.
         r.put("a.txt", "a1\na2\nA3\n", false, true);
         r.snap(true);
         const std::int64_t t = r.time_of("a.txt");
         r.put("a.txt", "a1\na2\nX3\n", false, true);
         r.set_time("a.txt", t);
       },
       changes({{"a.txt", K::Modified}})},
      {"attribute file changed", 
       [](FastFullSnapshotRepo& r) {
         r.put(".vekattributes", "*.crlf eol=crlf\n");
         r.put("w.crlf", "a\r\nb\r\n");
         r.put("k.txt", "k\n");
         r.commit();
       },
       [](FastFullSnapshotRepo& r) { r.put(".vekattributes", "*.none eol=crlf\n"); },
       changes({{".vekattributes", K::Modified}, {"w.crlf", K::Modified}})},
      {"attribute file removed",
       [](FastFullSnapshotRepo& r) {
         r.put(".vekattributes", "*.crlf eol=crlf\n");
         r.put("w.crlf", "a\r\nb\r\n");
         r.commit();
       },
       [](FastFullSnapshotRepo& r) { stdfs::remove(r.wc / ".vekattributes"); },
       changes({{".vekattributes", K::Removed}, {"w.crlf", K::Modified}})},
      {"tracked file under a newly ignored directory",
       [](FastFullSnapshotRepo& r) {
         r.put("logs/kept.log", "l\n");
         r.put("k.txt", "k\n");
         r.commit();
       },
       [](FastFullSnapshotRepo& r) {
         r.put(".vekignore", "logs/\n");
         r.put("logs/kept.log", "L\n");
       },
       changes({{".vekignore", K::Added}, {"logs/kept.log", K::Modified}})},
      {"conflicted base, one side's text written",
       [](FastFullSnapshotRepo& r) {
         r.put("keep.txt", "k\n");
         r.put("c.txt", "x\n");
         const Hash h0 = r.commit();
         r.put("c.txt", "one\n");
         const Hash h1 = r.record_normal();
         r.put("c.txt", "two\n");
         const Hash h2 = r.record_normal();
         r.work_above({h1, h2});
         (void)h0;
       },
       [](FastFullSnapshotRepo& r) { r.put("c.txt", "one\n"); }, changes({{"c.txt", K::Resolved}})},
  };
}

// The cases from `first` on, every second one: the table is split in two tests so that each
// stays short.
void check_fast_full_agree(std::size_t first) {
  const std::vector<FastFullCase> cases = fast_full_cases();
  for (std::size_t i = first; i < cases.size(); i += 2) {
    const FastFullCase& c = cases[i];
    SCOPED_TRACE(c.name);
    FastFullSnapshotRepo r;
    c.base(r);
    r.snap(true);  // the manifest now holds the graph keys of the clean files
    c.edit(r);

    // Each snapshot starts from the same manifest; the lines each one writes are compared.
    const std::string before = r.manifest_text();
    std::vector<std::pair<WorkingCopySnapshot, std::string>> partial;
    for (bool storing : {false, true}) {
      WorkingCopySnapshot p = r.snap_partial(storing);
      partial.emplace_back(std::move(p), Manifest::lines_without_written(r.manifest_text()));
      r.restore_manifest(before);
    }
    WorkingCopySnapshot fast = r.snap(true);
    r.restore_manifest(before);
    WorkingCopySnapshot full = r.snap(false);
    const std::string full_manifest = Manifest::lines_without_written(r.manifest_text());
    for (auto& [p, manifest] : partial) {
      SCOPED_TRACE(&p == &partial[0].first ? "reading" : "storing");
      // Partial unless sparse, whose build compares every base file.
      EXPECT_EQ(p.rendered.partial, r.repo().config.filter_paths.empty());
      EXPECT_EQ(p.path_changes, full.path_changes);
      EXPECT_EQ(p.hash, full.hash);
      EXPECT_EQ(p.change.encode(), full.change.encode());
      EXPECT_EQ(p.touches_conflict, full.touches_conflict);
      EXPECT_EQ(State::has_conflicts(p.rendered), State::has_conflicts(full.rendered));
      EXPECT_EQ(conflicted_paths(p.rendered), conflicted_paths(full.rendered));
      EXPECT_EQ(manifest, full_manifest);
      // Made whole, it is the selective render: the clean files listed, the rest rendered alike.
      p.rendered.make_whole();
      EXPECT_EQ(p.rendered.unrendered, fast.rendered.unrendered);
      ASSERT_EQ(p.rendered.files.size(), fast.rendered.files.size());
      for (const auto& [path, f] : fast.rendered.files) EXPECT_EQ(p.rendered.files.at(path), f) << path;
    }
    r.repo().forget_manifest();
    WorkingCopySnapshot unmanifested = r.snap(false);

    EXPECT_EQ(fast.path_changes, c.expected);
    EXPECT_EQ(full.path_changes, fast.path_changes);
    EXPECT_EQ(unmanifested.path_changes, fast.path_changes);
    EXPECT_EQ(full.hash, fast.hash);
    EXPECT_EQ(unmanifested.hash, fast.hash);
    EXPECT_EQ(full.change.encode(), fast.change.encode());
    EXPECT_EQ(full.touches_conflict, fast.touches_conflict);
    EXPECT_EQ(State::has_conflicts(full.rendered), State::has_conflicts(fast.rendered));
    // The selective render holds every path of the full one; the files it rendered are the same.
    ASSERT_EQ(fast.rendered.files.size(), full.rendered.files.size());
    for (const auto& [path, f] : full.rendered.files) {
      auto it = fast.rendered.files.find(path);
      ASSERT_NE(it, fast.rendered.files.end()) << path;
      EXPECT_EQ(it->second.node, f.node) << path;
      EXPECT_EQ(it->second.kind, f.kind) << path;
      EXPECT_EQ(it->second.mode, f.mode) << path;
      if (!fast.rendered.unrendered.contains(path)) {
        EXPECT_EQ(it->second.content, f.content) << path;
      }
    }
    EXPECT_TRUE(full.rendered.unrendered.empty());
  }
}

TEST(SnapshotFastFull, SelectiveFullAndUnmanifestedAgreeEven) { check_fast_full_agree(0); }
TEST(SnapshotFastFull, SelectiveFullAndUnmanifestedAgreeOdd) { check_fast_full_agree(1); }

// The scan's key test and tracked-paths view against the key texts and the copied paths: the
// same entries, whatever the walk found.
// Two scans of one working copy give the same entries, field by field.
void expect_same_scan(const ScanMap& want, const ScanMap& got) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [path, e] : want) {
    SCOPED_TRACE(path);
    auto it = got.find(path);
    ASSERT_NE(it, got.end());
    const ScannedEntry& g = it->second;
    EXPECT_EQ(g.stat, e.stat);
    EXPECT_EQ(g.digest, e.digest);
    EXPECT_EQ(g.graph_key, e.graph_key);
    EXPECT_EQ(*g.content, *e.content);
    EXPECT_EQ(g.executable, e.executable);
    EXPECT_EQ(g.content_hash, e.content_hash);
    EXPECT_EQ(g.clean, e.clean);
    EXPECT_EQ(g.kind, e.kind);
  }
}

// The base's graph keys looked up path by path in its tree: the plain answer the scan's
// one-pass cursor is held to.
std::optional<Hash> key_looked_up(const TreeEntries& entries, const State& base, std::string_view path) {
  auto it = entries.find(std::string(path));
  if (it == entries.end() || it->second.kind != NodeKind::File || it->second.mode.opaque) return std::nullopt;
  return base.graph_key(it->second.node);
}

GraphKeyPass keys_looked_up(std::shared_ptr<const TreeEntries> entries, const State& base) {
  return testing::keys_by_path([entries, &base](std::string_view path) { return key_looked_up(*entries, base, path); });
}

// The cursor steps a little and searches for a path far ahead: asked every path, every few,
// a few far apart or paths the tree lacks, it answers as the lookup does.
TEST(SnapshotFastFull, BaseKeyCursorAnswersAsLookupsWhateverTheGaps) {
  FastFullSnapshotRepo r;
  standard_base(r);
  for (int i = 0; i < 300; ++i) r.put("many/f" + std::to_string(1000 + i) + ".txt", "line " + std::to_string(i) + "\n");
  r.commit();
  Repo& repo = r.repo();
  auto wc = repo.working_copy_change();
  ASSERT_TRUE(wc);
  auto base = repo::load_state(repo, wc->second.deps, {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(base) << base.error().to_string();
  auto entries = base->tree_entries().second;
  std::vector<std::string> paths;
  for (const auto& [path, e] : *entries) {
    paths.push_back(path);
    paths.push_back(path + "-absent");
  }
  std::sort(paths.begin(), paths.end());
  for (std::size_t every : {1, 7, 40, 250, 100000}) {
    repo::BaseKeyCursor cursor(*entries, *base);
    std::size_t keyed = 0;
    for (std::size_t i = 0; i < paths.size(); i += every) {
      const auto want = key_looked_up(*entries, *base, paths[i]);
      EXPECT_EQ(cursor.at(paths[i]), want) << paths[i] << " asking every " << every;
      keyed += want.has_value();
    }
    if (every == 1) {
      EXPECT_GE(keyed, 300u);
    }
  }
}

TEST(SnapshotFastFull, KeyPassAndTrackedViewScanAsLookups) {
  FastFullSnapshotRepo r;
  standard_base(r);
  r.put(".vekattributes", "*.crlf eol=crlf\n");
  r.put("logs/kept.log", "l\n");
  r.commit();
  r.snap(true);
  r.put(".vekignore", "logs/\n");
  r.put("b.txt", "b1\nB2\n");
  stdfs::remove(r.wc / "d/c.txt");

  Repo& repo = r.repo();
  auto wc = repo.working_copy_change();
  ASSERT_TRUE(wc);
  auto base = repo::load_state(repo, wc->second.deps, {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(base) << base.error().to_string();
  auto entries = base->tree_entries().second;
  auto manifest = repo.read_manifest_for_scan();
  ASSERT_TRUE(manifest && *manifest);
  const TrackedMap copied = repo::tracked_paths(*entries, *base);
  const TrackedMap viewed = repo::tracked_view(entries, *base);

  auto scan = [&](const TrackedMap& tracked, GraphKeyPass keys) {
    ScanInputs in;
    in.root = repo.root;
    in.repo_dir = repo.repo_dir;
    in.manifest = &**manifest;
    in.tracked = &tracked;
    in.graph_key_pass = std::move(keys);
    in.store_contains = [&repo](const Hash& h) { return repo.store.contains(h); };
    auto out = repo::scan_working_copy(in);
    if (!out) throw std::runtime_error(out.error().to_string());
    return std::move(*out);
  };
  const ScanMap slow = scan(copied, keys_looked_up(entries, *base));
  const ScanMap fast = scan(viewed, repo::graph_key_pass(entries, *base));
  expect_same_scan(slow, fast);
  std::size_t clean = 0;
  for (const auto& [path, e] : slow) clean += e.clean;
  EXPECT_TRUE(slow.contains("logs/kept.log"));  // tracked, though no longer walked
  EXPECT_GE(clean, 3u);
  EXPECT_FALSE(slow.at("b.txt").clean);
}

// The scan's keys compared in one pass after its walk, walk and rest run as two steps (as a
// large tree's snapshot runs them): the same entries as keys looked up path by path give, against the
// base the manifest was written for and against an older one that has other keys for two of
// its files, one of them touched with its bytes unchanged.
TEST(SnapshotFastFull, KeyPassAfterTheWalkScansAsLookups) {
  FastFullSnapshotRepo r;
  standard_base(r);
  r.snap(true);
  Repo& repo = r.repo();
  auto first = repo.working_copy_change();
  ASSERT_TRUE(first);
  const auto older_deps = first->second.deps;
  r.put("a.txt", "a1\nA2\na3\n");
  r.put("d/c.txt", "c1\nc2\nC3\nc4\nc5\nc6\n");
  r.commit();
  r.snap(true);
  r.put("a.txt", "a1\nA2\na3\n");
  r.set_time("a.txt", FastFullSnapshotRepo::now() - 50 * FastFullSnapshotRepo::kSecond);
  auto wc = repo.working_copy_change();
  ASSERT_TRUE(wc);
  auto manifest = repo.read_manifest_for_scan();
  ASSERT_TRUE(manifest && *manifest);

  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "an older base" : "the manifest's base");
    auto base = repo::load_state(repo, older ? older_deps : wc->second.deps, {});
    ASSERT_TRUE(base) << base.error().to_string();
    auto entries = base->tree_entries().second;
    const TrackedMap tracked = repo::tracked_view(entries, *base);
    auto inputs = [&] {
      ScanInputs in;
      in.root = repo.root;
      in.repo_dir = repo.repo_dir;
      in.manifest = &**manifest;
      in.tracked = &tracked;
      in.store_contains = [&repo](const Hash& h) { return repo.store.contains(h); };
      return in;
    };
    auto scanned = [](Result<ScanMap> out) {
      if (!out) throw std::runtime_error(out.error().to_string());
      return std::move(*out);
    };
    ScanInputs by_lookup = inputs();
    by_lookup.graph_key_pass = keys_looked_up(entries, *base);
    ScanInputs by_pass = inputs();
    by_pass.graph_key_pass = repo::graph_key_pass(entries, *base);
    ScanInputs walk_only = inputs();
    walk_only.tracked = nullptr;  // the walk asks nothing of the base

    const ScanMap want = scanned(repo::scan_working_copy(by_lookup));
    expect_same_scan(want, scanned(repo::scan_working_copy(by_pass)));
    auto walked = repo::walk_working_copy(walk_only, true);
    ASSERT_TRUE(walked) << walked.error().to_string();
    const ScanMap two_steps = scanned(repo::finish_scan(by_pass, std::move(*walked)));
    expect_same_scan(want, two_steps);

    EXPECT_TRUE(two_steps.at("b.txt").clean);
    EXPECT_EQ(two_steps.at("a.txt").clean, !older);
    EXPECT_EQ(two_steps.at("d/c.txt").clean, !older);
    if (older) {
      // Read after all; the touched one is vouched for by no recorded digest.
      EXPECT_EQ(std::string(as_text(*two_steps.at("a.txt").content)), "a1\nA2\na3\n");
      EXPECT_FALSE(two_steps.at("a.txt").digest);
      EXPECT_EQ(std::string(as_text(*two_steps.at("d/c.txt").content)), "c1\nc2\nC3\nc4\nc5\nc6\n");
      EXPECT_TRUE(two_steps.at("d/c.txt").digest);
    }

    // The cursor answers as a lookup for paths asked in order, whatever they name.
    repo::BaseKeyCursor cursor(*entries, *base);
    const std::pair<const char*, bool> asked[] = {{"a.txt", true},   {"b.txt", true},   {"bin.dat", false},
                                                  {"d", false},      {"d/c.txt", true}, {"d/e/f.txt", true},
                                                  {"missing.txt", false}, {"run.sh", true}, {"zz", false}};
    for (const auto& [path, has_key] : asked) {
      SCOPED_TRACE(path);
      const auto got = cursor.at(path);
      EXPECT_EQ(got, key_looked_up(*entries, *base, path));
      EXPECT_EQ(got.has_value(), has_key);
    }
  }
}

// A clean file is left unrendered and its graph is never built; an edited one is rendered.
TEST(SnapshotFastFull, OnlyChangedFilesAreRendered) {
  FastFullSnapshotRepo r;
  standard_base(r);
  r.snap(true);
  r.put("b.txt", "b1\nB2\n");
  WorkingCopySnapshot fast = r.snap(true);
  EXPECT_EQ(fast.rendered.unrendered, (std::set<std::string>{"a.txt", "d/c.txt", "d/e/f.txt", "run.sh"}));
  EXPECT_EQ(std::string(as_text(fast.rendered.files.at("b.txt").content.bytes)), "b1\nb2\n");
  EXPECT_TRUE(fast.rendered.files.at("a.txt").content.bytes.empty());
}

}  // namespace
}  // namespace vek
