// Synchronisation between two repositories on one machine, beside git doing the same: a clone
// of a history of 10,000 changes each adding one of 10,000 files (VEK_BENCH_CHANGES to change
// it), against `git clone --no-local` of the same history; then a fetch of 100 new changes
// against `git fetch`. Every row runs once: each changes what the next one starts from.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/ops/sync/fetch.hpp"
#include "core/repo/repo.hpp"
#include "core/util/random.hpp"

namespace vek {
namespace {

constexpr int kNewChanges = 100;

int change_count() {
  // Unset means 10,000; atoi reads text without a leading number as 0.
  const char* n = std::getenv("VEK_BENCH_CHANGES");
  return n ? std::atoi(n) : 10000;
}

// Ends the whole process on a failed step, because later rows build on what the earlier ones left
// on disk.
void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_sync: %s failed\n", what.c_str());
    std::exit(1);
  }
}

void sh(const std::string& line) { must(std::system(line.c_str()) == 0, line); }

// Carries progress between calls: tip is the last change stored on the vek side and next_mark the
// next free fast-import mark, so the later 100 changes extend the same two chains.
struct Fixture {
  std::filesystem::path dir;
  Hash tip{};
  int changes = 0;
  int next_mark = 1;
};

// Both sides take their file contents from here, so they store the same bytes.
std::string file_text(int i) { return "file " + std::to_string(i) + "\nsecond line of " + std::to_string(i) + "\n"; }

// Changes [from, to) on the vek side, each adding file i on top of the last, as one operation.
void add_vek_changes(Fixture& f, int from, int to) {
  auto repo = Repo::open(f.dir / "vek-origin", fs::posix());
  must(repo.has_value(), "opening the origin");
  // The operation read here supplies the view that is extended below and the id handed to
  // record_op.
  auto cur = repo->current_op();
  must(cur.has_value(), "reading the operation log");
  {
    // The inner scope ends the batch, with finish() checked, before the state naming the new tip
    // is stored.
    auto batch = repo->store.begin_batch();
    for (int i = from; i < to; ++i) {
      Change c;
      c.change_id = ChangeId::random();
      c.hlc = Hlc{1'600'000'000'000ull + static_cast<std::uint64_t>(i) * 1000, 0};
      c.message = "add f" + std::to_string(i);
      // Just the very first change has a zero tip and so no dependency; a later call goes on from
      // the tip the previous one left.
      if (!f.tip.is_zero()) c.deps = {f.tip};
      NodeId node{};
      node.bytes.fill(0);
      // Little-endian i + 1, so file 0 does not get an all-zero id: i = 255 gives 256, which is
      // bytes[0] = 0 and bytes[1] = 1.
      for (int b = 0; b < 4; ++b) node.bytes[b] = static_cast<std::uint8_t>((i + 1) >> (8 * b));
      c.tree_ops.push_back(TreeOp::create(node, NodeKind::File, Mode{}, NodeId{}, "f" + std::to_string(i) + ".txt"));
      c.edits.push_back(Edit::insert(node, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(file_text(i)))));
      auto stored = repo->store.put_change(c);
      must(stored.has_value(), "storing a change");
      f.tip = *stored;
    }
    must(batch.finish().has_value(), "writing the batch");
  }
  auto state = repo->store.put_state({f.tip});
  must(state.has_value(), "storing the state");
  // Works on a copy of the current view, so whatever else it holds is kept and just the main
  // bookmark moves.
  View view = cur->second.view;
  view.bookmarks["main"] = *state;
  must(repo->record_op(cur->first, "bench history", std::move(view)).has_value(), "recording the operation");
  must(repo->pack_if_many_loose().has_value(), "packing");
}

// The same commits on the git side, through fast-import.
void add_git_commits(Fixture& f, int from, int to) {
  const auto stream = f.dir / "import.txt";
  {
    // The inner scope closes the stream, which flushes it to disk before git reads the file.
    std::ofstream out(stream, std::ios::binary);
    for (int i = from; i < to; ++i) {
      const std::string text = file_text(i), msg = "add f" + std::to_string(i) + "\n";
      // The number after "data" must be the exact byte count of what follows, so msg already
      // includes its newline.
      out << "commit refs/heads/main\nmark :" << f.next_mark << "\n"
          << "committer b <b@example.org> " << (1'600'000'000 + i) << " +0000\n"
          << "data " << msg.size() << "\n" << msg;
      // The first commit has no parent. With 10,000 commits imported, the next call starts at mark
      // 10001 and names :10000 as its parent.
      if (f.next_mark > 1) out << "from :" << (f.next_mark - 1) << "\n";
      out << "M 100644 inline f" << i << ".txt\ndata " << text.size() << "\n" << text << "\n";
      ++f.next_mark;
    }
  }
  const auto marks = f.dir / "marks";
  // The marks file is exported by one import and read by the next, which is how a second call can
  // refer to a commit of the first. On the first call there is none yet, hence the if-exists form.
  sh("cd " + (f.dir / "git-origin").string() + " && git fast-import --quiet --import-marks-if-exists=" +
     marks.string() + " --export-marks=" + marks.string() + " < " + stream.string() + " && git gc -q");
}

Fixture build_fixture() {
  Fixture f;
  f.changes = change_count();
  f.dir = std::filesystem::temp_directory_path() / ("vek-bench-sync-" + random::hex(6));
  ::setenv("VEK_HOME", (f.dir / "home").c_str(), 1);
  must(repo::init(f.dir / "vek-origin").has_value(), "vek init");
  add_vek_changes(f, 0, f.changes);
  sh("git init -q -b main " + (f.dir / "git-origin").string());
  add_git_commits(f, 0, f.changes);
  return f;
}

// Built on first use and shared by all rows. The holder deletes the directory at exit unless
// VEK_BENCH_KEEP is set, to whatever value; the error_code overload keeps a failed delete from
// throwing out of the destructor.
Fixture& fixture() {
  struct Holder {
    Fixture f = build_fixture();
    ~Holder() {
      if (std::getenv("VEK_BENCH_KEEP")) return;
      std::error_code ec;
      std::filesystem::remove_all(f.dir, ec);
    }
  };
  static Holder holder;
  return holder.f;
}

void BM_VekCloneLocal(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    auto r = sync::clone((f.dir / "vek-origin").string(), f.dir / "vek-clone", std::nullopt, {});
    if (!r) st.SkipWithError(r.error().to_string().c_str());
  }
}

void BM_GitCloneNoLocal(benchmark::State& st) {
  Fixture& f = fixture();
  // With --no-local git goes through its normal transport instead of copying or hard-linking the
  // object files.
  for (auto _ : st) sh("git clone -q --no-local " + (f.dir / "git-origin").string() + " " + (f.dir / "git-clone").string());
}

void BM_VekFetch100(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    st.PauseTiming();
    // With the default count this adds files 10000 to 10099 while the clock is stopped. f.changes
    // is not advanced, so another iteration would add the same range again.
    add_vek_changes(f, f.changes, f.changes + kNewChanges);
    auto r = Repo::open(f.dir / "vek-clone", fs::posix());
    must(r.has_value(), "opening the clone");
    st.ResumeTiming();
    auto got = sync::fetch(*r, "origin");
    if (!got) st.SkipWithError(got.error().to_string().c_str());
  }
}

void BM_GitFetch100(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    st.PauseTiming();
    add_git_commits(f, f.changes, f.changes + kNewChanges);
    st.ResumeTiming();
    sh("cd " + (f.dir / "git-clone").string() + " && git fetch -q origin");
  }
}

// Rows run in the order registered here, and each fetch row needs the clone that its clone row
// made, so a filter must not pick a fetch alone. Real time is used because CPU time of this
// process would leave out the git child processes.
BENCHMARK(BM_VekCloneLocal)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GitCloneNoLocal)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VekFetch100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GitFetch100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
