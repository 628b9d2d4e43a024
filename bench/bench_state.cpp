// Building a state from many changes, and materializing a large tree.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/state/materialize.hpp"
#include "core/state/state.hpp"

namespace {

using namespace vek;

// Works purely in memory, with invented ids and hashes in place of stored objects. One generated
// history is applied to a full state and to a history-only one, each pass starting from an empty
// state; one large tree, built before the loop, is materialized or flattened again and again. Node
// ids combine a number with a tag, 1 for directories and 2 for files, so directory 5 and file 5
// stay distinct.
NodeId node_id(std::uint32_t i, std::uint8_t tag) {
  NodeId n;
  std::memcpy(n.bytes.data(), &i, 4);
  n.bytes[15] = tag;
  return n;
}

// Stands in for a computed hash. It only has to differ for each change, since dependencies refer
// to it; the last byte keeps change 0 from being all zeros.
Hash change_hash(std::uint32_t i) {
  Hash h;
  std::memcpy(h.bytes.data(), &i, 4);
  h.bytes[31] = 0x77;
  return h;
}

// A linear history: each change adds a file to one of 100 directories, or appends a line to
// a file made earlier.
std::vector<std::pair<Hash, Change>> history(std::uint32_t n) {
  std::vector<std::pair<Hash, Change>> out;
  out.reserve(n);
  Change root;
  for (std::uint32_t d = 0; d < 100; ++d)
    root.tree_ops.push_back(TreeOp::create(node_id(d, 1), NodeKind::Dir, {}, NodeId{}, "dir" + std::to_string(d)));
  out.emplace_back(change_hash(0), std::move(root));
  std::uint32_t files = 0;
  for (std::uint32_t i = 1; i < n; ++i) {
    Change c;
    // Must be read before this change is appended, while the last entry is still its parent.
    c.deps = {out.back().first};
    c.message = "change " + std::to_string(i);
    // Two changes in three add a file, so 10,000 changes make 6,666 files. The second test guards
    // the modulo by `files` below.
    if (i % 3 != 0 || files == 0) {
      NodeId f = node_id(files, 2);
      c.tree_ops.push_back(TreeOp::create(f, NodeKind::File, {}, node_id(files % 100, 1), "f" + std::to_string(files)));
      c.edits.push_back(Edit::insert(f, Vertex::start(), Vertex::end(),
                                     Lines::from_bytes(as_bytes("line one\nline two\nline three\n"))));
      ++files;
    } else {
      // Scatters the edits over the files made so far: change 3 finds two files, and 23757 % 2
      // picks file 1.
      std::uint32_t target = (i * 7919) % files;
      c.edits.push_back(Edit::insert(node_id(target, 2), Vertex::start(), Vertex::end(),
                                     Lines::from_bytes(as_bytes("another line\n"))));
    }
    out.emplace_back(change_hash(i), std::move(c));
  }
  return out;
}

void BM_Apply10kChanges(benchmark::State& st) {
  auto h = history(10000);
  for (auto _ : st) {
    State s = State::new_full();
    // history() lists each change after the one it depends on, so plain order is enough.
    for (const auto& [hash, c] : h) (void)s.add_change_hashed(hash, c);
    // Asking for the view puts the cost of producing it inside the timing.
    benchmark::DoNotOptimize(s.tree.view().entries->size());
  }
  st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_Apply10kChanges)->Unit(benchmark::kMillisecond);

void BM_Apply10kChangesHistoryOnly(benchmark::State& st) {
  auto h = history(10000);
  for (auto _ : st) {
    State s = State::new_history_only();
    for (const auto& [hash, c] : h) (void)s.add_change_hashed(hash, c);
    benchmark::DoNotOptimize(s.deferred->size());
  }
  st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_Apply10kChangesHistoryOnly)->Unit(benchmark::kMillisecond);

// One change that makes 50,000 files of 20 lines each in 500 directories.
State big_tree() {
  Change c;
  c.tree_ops.reserve(50500);
  for (std::uint32_t d = 0; d < 500; ++d)
    c.tree_ops.push_back(TreeOp::create(node_id(d, 1), NodeKind::Dir, {}, NodeId{}, "d" + std::to_string(d)));
  std::string body;
  for (int k = 0; k < 20; ++k) body += "some text of line " + std::to_string(k) + "\n";
  // Split into lines once and reused, as all files have the same text.
  Lines lines = Lines::from_bytes(as_bytes(body));
  for (std::uint32_t i = 0; i < 50000; ++i) {
    NodeId f = node_id(i, 2);
    // Gives each directory 100 files; file 1234 goes into d234.
    c.tree_ops.push_back(TreeOp::create(f, NodeKind::File, {}, node_id(i % 500, 1), "file" + std::to_string(i)));
    c.edits.push_back(Edit::insert(f, Vertex::start(), Vertex::end(), lines));
  }
  State s = State::new_full();
  s.apply_change(change_hash(1), c);
  return s;
}

void BM_Materialize50kFiles(benchmark::State& st) {
  // The view is requested before the loop, so that its first use is not charged to materialize.
  State s = big_tree();
  (void)s.tree.view();
  for (auto _ : st) {
    auto m = s.materialize();
    benchmark::DoNotOptimize(m.files.size());
  }
  st.SetItemsProcessed(st.iterations() * 50000);
}
BENCHMARK(BM_Materialize50kFiles)->Unit(benchmark::kMillisecond);

void BM_Flatten50kFiles(benchmark::State& st) {
  State s = big_tree();
  // Calls flatten directly and not through view(), so every pass does the flattening itself.
  for (auto _ : st) benchmark::DoNotOptimize(tree::flatten(s.tree).entries->size());
}
BENCHMARK(BM_Flatten50kFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
