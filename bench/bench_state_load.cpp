// Loading a state: from a checkpoint payload against replaying every change, and reading a
// state index of a large tree. Sizes: 100k changes over 1000 files; a tree of 100k files.
#include <benchmark/benchmark.h>

#include <string>

#include "core/flat/index.hpp"
#include "core/state/state.hpp"

namespace vek {
namespace {

// The history built from these gives 100 changes to each file, since changes are dealt out to the
// files in turn.
constexpr std::size_t kChanges = 100'000;
constexpr std::size_t kFiles = 1000;

// Writes i little-endian into the first eight bytes: 258 gives bytes[0] = 2 and bytes[1] = 1. The
// 1 in byte 15 means that even index 0 has a non-zero id.
NodeId node_of(std::size_t i) {
  NodeId n;
  for (int b = 0; b < 8; ++b) n.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  n.bytes[15] = 1;
  return n;
}

Hash hash_of(std::size_t i) {
  Hash h;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  h.bytes[31] = 7;
  return h;
}

// A chain of changes: the first kFiles create a file each, every change appends a line to one.
const std::vector<std::pair<Hash, Change>>& history() {
  // Built on the first call and kept for the whole run, so a benchmark that calls history() before
  // its timed loop keeps the building out of the measurement.
  static const auto changes = [] {
    std::vector<std::pair<Hash, Change>> out;
    out.reserve(kChanges);
    for (std::size_t i = 0; i < kChanges; ++i) {
      Change c;
      // Change 0 has no dependency and each later one names its predecessor, so going through the
      // list in order, as replay does, meets every dependency first.
      if (i) c.deps = {hash_of(i - 1)};
      c.message = "change " + std::to_string(i);
      std::size_t f = i % kFiles;
      // Index 1000 comes back to file 0, which an earlier change has created, so no file is
      // created twice.
      if (i < kFiles) c.tree_ops.push_back(TreeOp::create(node_of(f), NodeKind::File, {}, NodeId{}, "f" + std::to_string(f)));
      std::string line = "line " + std::to_string(i) + "\n";
      c.edits.push_back(Edit::insert(node_of(f), Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(line))));
      out.emplace_back(hash_of(i), std::move(c));
    }
    return out;
  }();
  return changes;
}

State replay(State s) {
  for (const auto& [h, c] : history()) s.apply_change(h, c);
  return s;
}

const Bytes& payload() {
  static const Bytes p = [] {
    // The checkpoint is made from the same replay that BM_ReplayAllChanges times, so the
    // benchmarks compare the same history.
    State s = replay(State::new_full());
    return s.encode_checkpoint_v2(s.graph_blobs());
  }();
  return p;
}

void BM_ReplayAllChanges(benchmark::State& st) {
  history();
  // Passing the size to DoNotOptimize keeps the compiler from dropping the replay as unused work.
  for (auto _ : st) benchmark::DoNotOptimize(replay(State::new_full()).changes.size());
  st.counters["changes"] = kChanges;
}
BENCHMARK(BM_ReplayAllChanges)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LoadCheckpointFull(benchmark::State& st) {
  payload();
  for (auto _ : st) benchmark::DoNotOptimize(State::load_checkpoint_inline(payload())->changes.size());
  st.counters["payload_bytes"] = static_cast<double>(payload().size());
}
BENCHMARK(BM_LoadCheckpointFull)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadCheckpointForHistory(benchmark::State& st) {
  payload();
  for (auto _ : st) benchmark::DoNotOptimize(State::load_checkpoint_for_history(payload())->changes.size());
}
BENCHMARK(BM_LoadCheckpointForHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

// A history-only state of 100k files in 100 directories, each file with a deferred record.
const Bytes& big_index() {
  static const Bytes b = [] {
    State s = State::new_history_only();
    Change c;
    c.message = "tree";
    for (std::size_t d = 0; d < 100; ++d)
      c.tree_ops.push_back(TreeOp::create(node_of(1'000'000 + d), NodeKind::Dir, {}, NodeId{}, "d" + std::to_string(d)));
    for (std::size_t i = 0; i < 100'000; ++i) {
      // File i goes into directory i % 100. Directory ids start at 1,000,000 and so cannot collide
      // with file ids 0 to 99,999; file 12345 lands in d45.
      c.tree_ops.push_back(
          TreeOp::create(node_of(i), NodeKind::File, {}, node_of(1'000'000 + i % 100), "file" + std::to_string(i)));
      // The record is keyed by the same id as the file's create operation, and its base is given
      // just a made-up blob hash.
      auto& rec = (*s.deferred)[node_of(i)];
      rec = std::make_shared<DeferredGraph>();
      rec->base = GraphBase::from_blob(hash_of(i));
    }
    // All creates travel in one change, directories first, so a file's parent comes before the
    // file.
    s.apply_change(hash_of(0), c);
    return *flat::write_index(s);
  }();
  return b;
}

void BM_ReadStateIndex100kFiles(benchmark::State& st) {
  big_index();
  for (auto _ : st) {
    auto s = flat::read_index(big_index());
    benchmark::DoNotOptimize(s->tree.view().entries->size());
  }
  st.counters["index_bytes"] = static_cast<double>(big_index().size());
}
BENCHMARK(BM_ReadStateIndex100kFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
