// The snapshot of a 100,000-file working copy after editing 1%, 10% and 100% of its files,
// side by side with `git add -A` on the very same tree (its Git directory kept outside the
// tree, the repository's `.vek` excluded). Each iteration edits the chosen files (one line
// each, with a new modification time), times the vek snapshot and then `git add -A`, and
// puts the files back untimed (one iteration per case: the 100% case rewrites every file). The iteration time is the snapshot's; the counters git_ms and
// ratio (vek / git) give the comparison. VEK_BENCH_FILES changes the number of files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/objects/state_object.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/store/store.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

void set_mtime(const stdfs::path& p, std::time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::string body_of(std::size_t i, std::size_t edit) {
  std::string s;
  for (int line = 0; line < 12; ++line) {
    s += "file " + std::to_string(i) + " line " + std::to_string(line);
    if (line == 6 && edit) s += " edited " + std::to_string(edit);
    s += " lorem ipsum dolor sit amet\n";
  }
  return s;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

struct Tree {
  stdfs::path base, tree, git_dir;
  std::size_t files = 0;
  std::time_t then = 0;
  std::size_t edits = 0;
  std::string git;

  stdfs::path file(std::size_t i) const {
    return tree / ("d" + std::to_string(i % 100)) / ("e" + std::to_string((i / 100) % 10)) /
           ("f" + std::to_string(i) + ".txt");
  }

  Tree() {
    const char* n = std::getenv("VEK_BENCH_FILES");
    files = n ? std::strtoul(n, nullptr, 10) : 100000;
    std::string tmpl = (stdfs::temp_directory_path() / "vek-bench-snapshot-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    tree = base / "tree";
    git_dir = base / "git";
    ::setenv("VEK_HOME", (base / "user").c_str(), 1);
    then = std::time(nullptr) - 3600;
    for (std::size_t i = 0; i < files; ++i) {
      if (i < 1000) stdfs::create_directories(file(i).parent_path());
      write(i, 0);
    }
    auto r = repo::init(tree);
    if (!r) std::abort();
    git = "git --git-dir=" + git_dir.string() + " --work-tree=" + tree.string();
    if (run(git + " init -q") != 0) std::abort();
    std::ofstream(git_dir / "info" / "exclude") << ".vek/\n";
    if (run(git + " add -A && " + git + " -c user.name=b -c user.email=b@b commit -qm base") != 0) std::abort();
    commit_all(*r);
    clean_snapshot();
  }
  ~Tree() {
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }

  void write(std::size_t i, std::size_t edit) {
    stdfs::path p = file(i);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << body_of(i, edit);
    set_mtime(p, then + (edit ? 1800 : 0));
  }

  // Records the working copy as one committed change on the bookmark, as commit would.
  static void commit_all(Repo& r) {
    auto snap = snapshot::snapshot(r, "bench", false);
    if (!snap) std::abort();
    Change c = snap->change;
    c.kind = ChangeKind::Normal;
    c.change_id = ChangeId::random();
    c.message = "base";
    std::optional<StoreError> failure;
    auto guard = r.store.begin_batch();
    auto bytes = c.encode_storing_texts(store::store_sink(r.store, failure), failure);
    if (!bytes) std::abort();
    auto h = r.store.put(ObjectKind::Change, *bytes);
    Change wc = repo::new_working_copy_change(r.config, {*h}, "");
    auto wc_hash = r.store.put(ObjectKind::Change, wc.encode());
    auto state = r.store.put(ObjectKind::State, StateObject::encode(std::vector<Hash>{*h}));
    if (!h || !wc_hash || !state || !guard.finish()) std::abort();
    auto cur = r.current_op();
    if (!cur) std::abort();
    View view = cur->second.view;
    view.bookmarks[r.config.bookmark] = *state;
    view.workspaces[r.workspace_id] = *wc_hash;
    if (!r.record_op(cur->first, "bench commit", view)) std::abort();
    r.forget_manifest();
  }

  void clean_snapshot() {
    auto r = Repo::open(tree, fs::posix());
    if (!r || !snapshot::snapshot(*r, "bench", true)) std::abort();
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_SnapshotAfterEdits(benchmark::State& state) {
  Tree& t = tree();
  const std::size_t step = 100 / static_cast<std::size_t>(state.range(0));
  double git_total = 0, vek_total = 0;
  for (auto _ : state) {
    ++t.edits;
    for (std::size_t i = 0; i < t.files; i += step) t.write(i, t.edits);

    auto start = Clock::now();
    auto r = Repo::open(t.tree, fs::posix());
    if (!r) std::abort();
    auto snap = snapshot::snapshot(*r, "vek status", true);
    if (!snap || !snap->changed) std::abort();
    double vek = std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    if (run(t.git + " add -A") != 0) std::abort();
    double git = std::chrono::duration<double>(Clock::now() - start).count();

    state.SetIterationTime(vek);
    vek_total += vek;
    git_total += git;

    state.PauseTiming();
    for (std::size_t i = 0; i < t.files; i += step) t.write(i, 0);
    t.clean_snapshot();
    if (run(t.git + " add -A") != 0) std::abort();
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(t.files);
  state.counters["vek_ms"] = vek_total * 1000 / static_cast<double>(state.iterations());
  state.counters["git_ms"] = git_total * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = git_total > 0 ? vek_total / git_total : 0;
}
BENCHMARK(BM_SnapshotAfterEdits)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
