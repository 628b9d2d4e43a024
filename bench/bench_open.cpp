// Opening a repository of 100k changes and loading the state of its current bookmark: replayed
// from the first change, from a checkpoint of the head, and from the workspace's cached state.
// The history: 1000 files, each change appending one line to one of them, in one chain.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"
#include "core/util/random.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;

// Times opening and loading together: each pass opens the repository afresh and loads the heads of
// its current bookmark. All benchmarks share one repository on disk, built at first use. Its
// fixture writes the chain, points the bookmark at the last change, stores a checkpoint and moves
// that aside. Before its loop each benchmark calls with_checkpoint, which puts the checkpoint in
// place or takes it away and drops the cached index, so the cases do not depend on the order they
// run in.
constexpr std::size_t kChanges = 100'000;
constexpr std::size_t kFiles = 1000;

// Writes the number low byte first, so 999 (0x3e7) starts with e7 03. The 1 in the last byte keeps
// file 0 apart from the `NodeId{}` that the create operations name as parent.
NodeId node_of(std::size_t i) {
  NodeId n;
  for (int b = 0; b < 8; ++b) n.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  n.bytes[15] = 1;
  return n;
}

// abort runs no destructors, so after a failure the fixture's temporary directory stays on disk.
void die(const std::string& what) {
  std::fprintf(stderr, "bench_open: %s\n", what.c_str());
  std::abort();
}

struct Fixture {
  stdfs::path dir;
  stdfs::path wc;
  Hash head{};

  Fixture() {
    dir = stdfs::temp_directory_path() / ("vek-bench-open-" + random::hex(8));
    stdfs::create_directories(dir / "user");
    ::setenv("VEK_HOME", (dir / "user").c_str(), 1);
    wc = dir / "wc";
    auto r = repo::init(wc);
    if (!r) die(r.error().to_string());
    {
      // One batch spans all the puts. It is finished inside this block, before the state and the
      // bookmark below refer to the head.
      auto scope = r->store.begin_batch();
      std::optional<Hash> prev;
      for (std::size_t i = 0; i < kChanges; ++i) {
        Change c = repo::new_working_copy_change(r->config, prev ? std::vector<Hash>{*prev} : std::vector<Hash>{},
                                                 "change " + std::to_string(i));
        c.kind = ChangeKind::Normal;
        std::size_t f = i % kFiles;
        // Only the first round creates files: change 345 creates f345, while change 2345 also maps
        // to 345 and just adds a line.
        if (i < kFiles) c.tree_ops.push_back(TreeOp::create(node_of(f), NodeKind::File, {}, NodeId{}, "f" + std::to_string(f)));
        std::string line = "line " + std::to_string(i) + "\n";
        // Anchored to the start and end of the file and not to its previous line, so the loop need
        // not remember who wrote last. Each file ends up with 100 lines.
        c.edits.push_back(Edit::insert(node_of(f), Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(line))));
        auto h = r->store.put(ObjectKind::Change, c.encode());
        if (!h) die(h.error().to_string());
        prev = *h;
      }
      head = *prev;
      if (auto done = scope.finish(); !done) die(done.error().to_string());
    }
    auto cur = r->current_op();
    if (!cur) die(cur.error().to_string());
    // Starts from the current view so that only the bookmark differs; `cur->first` names the
    // operation the new one follows.
    View v = cur->second.view;
    auto st = r->store.put_state({head});
    if (!st) die(st.error().to_string());
    v.bookmarks[r->config.bookmark] = *st;
    if (auto rec = r->record_op(cur->first, "vek bench", v); !rec) die(rec.error().to_string());
    auto full = repo::load_state(*r, {head}, {.history_only = false, .checkpoint = false});
    if (!full) die(full.error().to_string());
    if (auto cp = r->store_checkpoint(r->config.bookmark, *full, {head}); !cp) die(cp.error().to_string());
    // Kept aside; each benchmark decides whether the checkpoint is there.
    stdfs::rename(wc / ".vek" / "checkpoints", dir / "checkpoints");
  }
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  // Can be called repeatedly with the same value, because a rename happens only when the directory
  // is in the wrong place. The index is removed on every call, so a state cached by one benchmark
  // cannot serve the next; the error code lets a missing index pass.
  void with_checkpoint(bool on) {
    stdfs::path there = wc / ".vek" / "checkpoints", aside = dir / "checkpoints";
    if (on && stdfs::exists(aside)) stdfs::rename(aside, there);
    if (!on && stdfs::exists(there)) stdfs::rename(there, aside);
    std::error_code ec;
    stdfs::remove_all(wc / ".vek" / "index", ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Open, find the current bookmark's heads, and load their state.
std::size_t open_and_load(bool history_only, bool cached) {
  auto r = Repo::open(fixture().wc, fs::posix());
  if (!r) die(r.error().to_string());
  auto heads = r->current_bookmark_state();
  if (!heads) die(heads.error().to_string());
  // `cached` forces a history-only load, whatever the other flag says.
  auto s = repo::load_state(*r, *heads,
                            {.history_only = cached || history_only,
                             .cache = cached ? repo::CacheUse::Refresh : repo::CacheUse::Skip});
  if (!s) die(s.error().to_string());
  return s->changes.size();
}

void run(benchmark::State& st, bool checkpoint, bool history_only) {
  fixture().with_checkpoint(checkpoint);
  for (auto _ : st) {
    std::size_t n = open_and_load(history_only, false);
    // A load that brought back only part of the chain would look fast, so the count is checked in
    // every pass.
    if (n != kChanges) die("wrong number of changes");
  }
  st.counters["changes"] = kChanges;
}

void BM_OpenHistoryNoCheckpoint(benchmark::State& st) { run(st, false, true); }
void BM_OpenHistoryWithCheckpoint(benchmark::State& st) { run(st, true, true); }
void BM_OpenFullNoCheckpoint(benchmark::State& st) { run(st, false, false); }
void BM_OpenFullWithCheckpoint(benchmark::State& st) { run(st, true, false); }

// The snapshot's road: the workspace's cached state, written by the first load.
void BM_OpenStateIndexHit(benchmark::State& st) {
  fixture().with_checkpoint(false);
  // with_checkpoint has just deleted the index. This untimed load writes it again, so that the
  // first timed pass is already a hit.
  open_and_load(true, true);
  for (auto _ : st) benchmark::DoNotOptimize(open_and_load(true, true));
}

BENCHMARK(BM_OpenHistoryNoCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenHistoryWithCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenFullNoCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenFullWithCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenStateIndexHit)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
