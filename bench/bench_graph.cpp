// The file-graph hot paths on large files: the line diff of two versions with 1% of lines
// changed, and ordering and rendering graphs of a million lines by each ordering path.
// With VEK_BENCH_DUMP set to a directory, the diffed file pairs are written there
// (old-<n>.txt, new-<n>.txt) for comparison with `git diff --no-index --stat`.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "core/diff/line_diff.hpp"
#include "core/graph/order.hpp"
#include "core/graph/render.hpp"

namespace vek {
namespace {

// A small deterministic generator: x moves by a fixed step and the rest mixes it, so equal seeds
// give equal files on every run.
struct Rng {
  std::uint64_t x;
  std::uint64_t next() {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// source_line draws with next() % 20, which must stay equal to the number of entries here.
const char* kWords[] = {"int", "return", "if", "else", "for", "value", "count", "buffer", "size", "next",
                        "{", "}", "(", ")", ";", "=", "+", "auto", "const", "std::vector"};

// One line in ten is blank and one in ten a lone brace, so the diff meets many identical lines.
// The others get 2 to 9 words and a number below 100,000, which makes most of them distinct.
std::string source_line(Rng& r) {
  std::uint64_t kind = r.next() % 10;
  if (kind == 0) return "\n";
  if (kind == 1) return "}\n";
  std::string s(2 * (r.next() % 4), ' ');
  int words = 2 + static_cast<int>(r.next() % 8);
  for (int w = 0; w < words; ++w) {
    s += kWords[r.next() % 20];
    s += ' ';
  }
  s += std::to_string(r.next() % 100000);
  s += ";\n";
  return s;
}

struct Pair {
  std::string old_text, new_text;
};

// An old file of n lines and a new one where 1% of the lines changed: replaced, deleted or
// with new lines inserted beside them.
const Pair& file_pair(std::size_t n) {
  // References into a std::map stay valid as entries are added, so callers may hold on to the
  // returned pair.
  static std::map<std::size_t, Pair> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  // Seeded with the line count, so a given size always yields the same pair.
  Rng r{n};
  Pair p;
  for (std::size_t i = 0; i < n; ++i) {
    std::string line = source_line(r);
    p.old_text += line;
    // 99 lines in 100 are copied unchanged. For a million lines about 10,000 get past this test,
    // split about evenly between the three cases below.
    if (r.next() % 100 != 0) {
      p.new_text += line;
      continue;
    }
    switch (r.next() % 3) {
      case 0:
        p.new_text += source_line(r);
        break;
      case 1:
        break;
      default:
        p.new_text += line;
        p.new_text += source_line(r);
        break;
    }
  }
  // Runs only when a size is first built, since later calls return from the cache above. A file
  // that cannot be opened is passed over.
  if (const char* dir = std::getenv("VEK_BENCH_DUMP")) {
    for (auto [name, text] : {std::pair{"old", &p.old_text}, std::pair{"new", &p.new_text}}) {
      std::string path = std::string(dir) + "/" + name + "-" + std::to_string(n) + ".txt";
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text->data(), 1, text->size(), f);
        std::fclose(f);
      }
    }
  }
  return cache.emplace(n, std::move(p)).first->second;
}

// Makes a change hash from a single byte, so graphs can be built without storing changes. Here
// change(1) wrote the old file and change(2) the edits.
Hash change(std::uint8_t n) {
  Hash h;
  h.bytes[0] = n;
  return h;
}

void BM_LineDiff(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Pair& p = file_pair(n);
  Lines old = Lines::from_bytes(as_bytes(p.old_text));
  // atoms[i] is the identity and lines[i] the text of old line i, so the two must stay the same
  // length and order. The views point into old, which has to outlive the loop.
  std::vector<AtomId> atoms;
  std::vector<ByteView> lines;
  for (std::size_t i = 0; i < old.len(); ++i) {
    atoms.push_back(AtomId{change(1), static_cast<std::uint32_t>(i)});
    lines.push_back(old.line(i));
  }
  std::size_t edits = 0;
  for (auto _ : state) {
    auto e = diff::diff_lines(NodeId{}, atoms, lines, as_bytes(p.new_text));
    edits = e.size();
    benchmark::DoNotOptimize(e);
  }
  state.counters["edits"] = static_cast<double>(edits);
  // Counts both texts, as the diff takes in both.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (p.old_text.size() + p.new_text.size())));
}
BENCHMARK(BM_LineDiff)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Despite its name it knows one relation: everything descends from change(1), and a change from
// itself. So change(2) descends from change(1) but not the reverse.
struct NoAncestry : AncestryOracle {
  bool descends_from(const Hash& a, const Hash& b) const override { return a == b || b == change(1); }
};

// A graph of the old file of n lines; with `deletes`, the 1% changes applied as a second change.
const FileGraph& big_graph(std::size_t n, bool deletes) {
  // Both flavours of a size are kept apart by the flag. The benchmarks that pass true all share
  // one graph object, including any kept order left on it.
  static std::map<std::pair<std::size_t, bool>, FileGraph> cache;
  auto key = std::pair{n, deletes};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const Pair& p = file_pair(n);
  FileGraph g;
  Lines old = Lines::from_bytes(as_bytes(p.old_text));
  // Inserts the old file as one run of atoms numbered from 0, the numbering the atoms list below
  // relies on.
  g.insert_lines(change(1), 0, Vertex::start(), Vertex::end(), old);
  if (deletes) {
    std::vector<AtomId> atoms;
    std::vector<ByteView> lines;
    for (std::size_t i = 0; i < old.len(); ++i) {
      atoms.push_back(AtomId{change(1), static_cast<std::uint32_t>(i)});
      lines.push_back(old.line(i));
    }
    auto edits = diff::diff_lines(NodeId{}, atoms, lines, as_bytes(p.new_text));
    // The next free atom index within change(2). Insertions of 1 and then 2 lines start at 0 and 1
    // and leave next at 3, so no two lines get the same identity.
    std::uint32_t next = 0;
    for (const auto& e : edits) {
      if (e.tag == Edit::Tag::Delete) {
        for (const auto& r : e.atoms) g.delete_range(change(2), r);
      } else {
        g.insert_lines(change(2), next, e.after, e.before, e.lines);
        next += static_cast<std::uint32_t>(e.lines.len());
      }
    }
  }
  return cache.emplace(key, std::move(g)).first->second;
}

// Times graph::order and checks that it took the path the benchmark is named for, since a figure
// for another path would mislead. With keep the order is computed once beforehand and reused;
// without it the kept order is dropped before every pass.
void order_bench(benchmark::State& state, bool deletes, graph::OrderPath want, bool keep) {
  const FileGraph& g = big_graph(static_cast<std::size_t>(state.range(0)), deletes);
  NoAncestry oracle;
  graph::OrderPath path{};
  if (keep) graph::order(g, oracle);  // fills the kept order
  for (auto _ : state) {
    // The graph is shared and order() can leave its result on it, so without this reset later
    // passes would measure the kept path.
    if (!keep) g.set_kept_order(nullptr);
    auto s = graph::order(g, oracle, &path);
    benchmark::DoNotOptimize(s);
  }
  // path holds what the last pass reported.
  if (path != want) state.SkipWithError("unexpected ordering path");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g.atoms().size()));
}

// Uses the graph without edits, a single unbroken insertion; the two below use the one with
// deletions and insertions.
void BM_OrderChain(benchmark::State& s) { order_bench(s, false, graph::OrderPath::Chain, false); }
void BM_OrderSingle(benchmark::State& s) { order_bench(s, true, graph::OrderPath::SingleOrder, false); }
void BM_OrderKept(benchmark::State& s) { order_bench(s, true, graph::OrderPath::KeptOrder, true); }
BENCHMARK(BM_OrderChain)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderSingle)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderKept)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_OrderGeneral(benchmark::State& state) {
  const FileGraph& g = big_graph(static_cast<std::size_t>(state.range(0)), true);
  NoAncestry oracle;
  for (auto _ : state) {
    // Calls the general algorithm directly, on the same graph that BM_OrderSingle orders by the
    // shorter path, so the two times compare.
    auto s = graph::order_general(g, oracle);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g.atoms().size()));
}
BENCHMARK(BM_OrderGeneral)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_Render(benchmark::State& state) {
  const FileGraph& g = big_graph(static_cast<std::size_t>(state.range(0)), true);
  NoAncestry oracle;
  // Ordered once before the loop, so that only rendering is timed.
  auto sections = graph::order(g, oracle);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The callback supplies the text by which a change is named in the output, here its short
    // hash.
    Bytes out = lines::render(g, sections, [](const Hash& h) { return h.fmt_short(); });
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Render)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_BuildGraph(benchmark::State& state) {
  const Pair& p = file_pair(static_cast<std::size_t>(state.range(0)));
  Lines old = Lines::from_bytes(as_bytes(p.old_text));
  for (auto _ : state) {
    // Declared inside the loop, so each pass starts from an empty graph, and taking it down again
    // is part of the measured time.
    FileGraph g;
    g.insert_lines(change(1), 0, Vertex::start(), Vertex::end(), old);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_BuildGraph)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
