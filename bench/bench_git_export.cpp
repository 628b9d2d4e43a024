// vek git export of a long history: 10,000 changes (VEK_BENCH_CHANGES to change it), each one
// line edited in one of 20 files of 50 lines, each recorded as its own operation, so every
// change is a state of the bookmark and becomes one Git commit. Times the first export into a
// fresh Git repository and a second export that finds everything already there, each run as a
// process; reports commits per second. The vek program is VEK_BIN (default build/vek).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/repo/repo.hpp"
#include "core/util/random.hpp"

namespace vek {
namespace {

constexpr int kFiles = 20;
constexpr int kLines = 50;

// build() calls this once and keeps the result in History, so that the commit rate uses the number
// the history was built with.
int change_count() {
  const char* n = std::getenv("VEK_BENCH_CHANGES");
  return n ? std::atoi(n) : 10000;
}

struct History {
  std::filesystem::path dir;
  std::string vek_bin;
  int changes = 0;
};

// Ends the whole program on a failed setup step, since no figure would mean anything without the
// history.
void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_git_export: %s failed\n", what.c_str());
    std::exit(1);
  }
}

// The edit number makes each replacement differ from the line it replaces.
std::string line_text(int file, int line, int edit) {
  return "file " + std::to_string(file) + " line " + std::to_string(line) + " edit " + std::to_string(edit) + "\n";
}

History build() {
  History h;
  h.changes = change_count();
  // The random suffix keeps runs at the same time out of each other's directory.
  h.dir = std::filesystem::temp_directory_path() / ("vek-bench-git-export-" + random::hex(6));
  const char* bin = std::getenv("VEK_BIN");
  // Made absolute because run() changes into the repository before starting the program, where a
  // relative path would no longer lead to it.
  h.vek_bin = std::filesystem::absolute(bin ? bin : "build/vek");
  ::setenv("VEK_HOME", (h.dir / "home").c_str(), 1);
  auto repo = repo::init(h.dir / "vek");
  must(repo.has_value(), "vek init");

  std::vector<NodeId> nodes(kFiles);
  // atoms[f][k] names the atom that currently holds line k of file f. Each edit needs it to delete
  // the old line and to find the neighbours of the new one.
  std::vector<std::vector<AtomId>> atoms(kFiles, std::vector<AtomId>(kLines));
  // Starts at 1 because the zero NodeId is used below as the parent of the files.
  for (int f = 0; f < kFiles; ++f) nodes[f].bytes.fill(static_cast<std::uint8_t>(f + 1));
  Hash prev{};
  auto cur = repo->current_op();
  must(cur.has_value(), "reading the operation log");
  Hash head = cur->first;
  View view = cur->second.view;
  for (int i = 0; i < h.changes; ++i) {
    Change c;
    c.change_id = ChangeId::random();
    c.hlc = Hlc{1'600'000'000'000ull + static_cast<std::uint64_t>(i) * 1000, 0};
    c.message = "change " + std::to_string(i) + "\n\nedits one line";
    // The first changes each create one file; every later one edits one line.
    const bool creates = i < kFiles;
    const int f = i % kFiles;
    // For one file i grows by 20, so k moves by 740 % 50 = 40 and each file cycles through five
    // lines. File 0 gets 40, 30, 20, 10, 0 and then 40 again.
    const int k = (i * 37) % kLines;
    if (i > 0) c.deps = {prev};
    if (creates) {
      std::string all;
      for (int l = 0; l < kLines; ++l) all += line_text(f, l, 0);
      c.tree_ops.push_back(TreeOp::create(nodes[f], NodeKind::File, Mode{}, NodeId{}, "f" + std::to_string(f) + ".txt"));
      c.edits.push_back(Edit::insert(nodes[f], Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(all))));
    } else {
      auto& a = atoms[f];
      Vertex after = k == 0 ? Vertex::start() : Vertex{Vertex::Tag::Atom, a[k - 1]};
      Vertex before = k == kLines - 1 ? Vertex::end() : Vertex{Vertex::Tag::Atom, a[k + 1]};
      // The range covers one atom, from its index up to but not including index + 1.
      c.edits.push_back(Edit::remove(nodes[f], {AtomRange{a[k].change, a[k].index, a[k].index + 1}}));
      c.edits.push_back(Edit::insert(nodes[f], after, before, Lines::from_bytes(as_bytes(line_text(f, k, i)))));
    }
    auto stored = repo->store.put_change(c);
    must(stored.has_value(), "storing a change");
    prev = *stored;
    if (creates) {
      // Atoms are named by the hash of the change that made them, so they can be filled in only
      // once the change is stored. The creating change numbers its lines from 0.
      for (int l = 0; l < kLines; ++l) atoms[f][l] = AtomId{prev, static_cast<std::uint32_t>(l)};
    } else {
      // An editing change inserts a single line, hence index 0.
      atoms[f][k] = AtomId{prev, 0};
    }
    auto state = repo->store.put_state({prev});
    must(state.has_value(), "storing the state");
    view.bookmarks["main"] = *state;
    auto recorded = repo->record_op(head, "vek commit", view);
    must(recorded.has_value(), "recording an operation");
    // The next operation is recorded on top of this one; without the update the operations would
    // not form one chain.
    head = *recorded;
  }
  // The working copy gets its own change on top of the last one, entered in the view under this
  // workspace.
  Change wc = repo::new_working_copy_change(repo->config, {prev}, "");
  auto wc_hash = repo->store.put_change(wc);
  must(wc_hash.has_value(), "storing the working copy");
  view.workspaces[repo->workspace_id] = *wc_hash;
  must(repo->record_op(head, "bench git export", std::move(view)).has_value(), "recording the operation");
  return h;
}

// Builds the history on first use and shares it between the benchmarks. The holder's destructor
// removes the directory at program exit unless VEK_BENCH_KEEP is set, to whatever value.
const History& history() {
  struct Holder {
    History h = build();
    ~Holder() {
      if (std::getenv("VEK_BENCH_KEEP")) return;
      std::error_code ec;
      std::filesystem::remove_all(h.dir, ec);
    }
  };
  static const Holder holder;
  return holder.h;
}

bool run(const std::string& dest) {
  const std::string line =
      "cd " + (history().dir / "vek").string() + " && " + history().vek_bin + " --plain git export " + dest + " >/dev/null";
  return std::system(line.c_str()) == 0;
}

void BM_GitExportFresh(benchmark::State& st) {
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // The first call of history() may happen here, inside the pause, so building it does not count
    // as export time.
    const std::string dest = (history().dir / ("fresh" + std::to_string(n++) + ".git")).string();
    st.ResumeTiming();
    if (!run(dest)) st.SkipWithError("vek git export failed");
  }
  // kIsRate divides the total by the elapsed time: 10,000 commits in 20 seconds show as 500.
  st.counters["commits/s"] = benchmark::Counter(static_cast<double>(history().changes) * static_cast<double>(st.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_GitExportNothingNew(benchmark::State& st) {
  const std::string dest = (history().dir / "again.git").string();
  // This untimed export fills the repository, so the timed ones find nothing left to add.
  if (!run(dest)) st.SkipWithError("vek git export failed");
  for (auto _ : st)
    if (!run(dest)) st.SkipWithError("vek git export failed");
}

// Real time, because the export runs in a child process whose CPU time is not counted here.
BENCHMARK(BM_GitExportFresh)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GitExportNothingNew)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
