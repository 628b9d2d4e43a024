// Object store throughput: small puts (loose and batched), large batched puts with parallel
// compression, reads from packs, and the 100k-small-objects write that compare_git.sh pits
// against `git hash-object -w --stdin-paths`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "core/store/store.hpp"
#include "core/util/random.hpp"

namespace vek {
namespace {

// Owns a fresh temporary directory and deletes it with everything inside on destruction. Declare
// it before the Store opened in it, so that the store is destroyed first.
class Dir {
 public:
  Dir() {
    std::string t = (std::filesystem::temp_directory_path() / "vek-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the mutable buffer of t, and path_ can be set
    // only afterwards.
    if (!mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::filesystem::path objects() const { return path_ / "objects"; }

 private:
  std::filesystem::path path_;
};

Store open_store(const Dir& d) {
  auto s = Store::open(d.objects(), fs::posix());
  if (!s) std::abort();
  return std::move(*s);
}

// Distinct small bodies like source lines or tree records: ~100 bytes.
Bytes small_body(std::uint64_t i, std::uint64_t salt) {
  // The numbers come first, so bodies differ near their start. Twelve characters at a time are
  // then added until 100 is reached, which gives 100 to 111 bytes.
  std::string s = "object " + std::to_string(salt) + ":" + std::to_string(i) + " ";
  while (s.size() < 100) s += "lorem ipsum ";
  return to_bytes(s);
}

// Text-like content that compresses roughly as source code does.
Bytes large_body(std::size_t n, std::uint64_t seed) {
  static const char* words[] = {"return", "if", "for", "while", "int", "const", "auto", "store", "hash",
                                "body",   "(",  ")",   "{",     "}",   ";",     "\n",   "  ",    "x",
                                "std::",  "vector", "0", "1", "=", "+", "->", "::"};
  // Size and seed alone decide the bytes: rng() is reduced with % and not through a standard
  // distribution, whose results may differ between libraries.
  std::mt19937_64 rng(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    std::string_view w = words[rng() % std::size(words)];
    out.insert(out.end(), w.begin(), w.end());
    if (rng() % 4 == 0) out.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
  }
  // The last word may run past n; this cuts the body to exactly n bytes.
  out.resize(n);
  return out;
}

std::uint64_t next_salt() {
  // The random start varies the salt between runs, and the increment gives each call within a run
  // its own.
  static std::uint64_t salt = std::random_device{}();
  return ++salt;
}

void BM_PutLooseSmall(benchmark::State& state) {
  Dir d;
  Store s = open_store(d);
  std::uint64_t salt = next_salt(), i = 0;
  for (auto _ : state) {
    // i keeps counting across iterations, so each put stores a body that is new to this store.
    // Building the body is part of the timed work.
    auto r = s.put(ObjectKind::Chunk, small_body(i++, salt));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PutLooseSmall)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Small puts inside one batch scope: 10000 objects, spilled into one pack at the end.
void BM_PutBatchedSmall(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Dir d;
    Store s = open_store(d);
    std::uint64_t salt = next_salt();
    std::vector<Bytes> bodies;
    for (std::size_t i = 0; i < n; ++i) bodies.push_back(small_body(i, salt));
    state.ResumeTiming();
    {
      // finish() is called before the clock stops, so completing the batch counts towards the
      // result and not just the puts.
      auto g = s.begin_batch();
      for (const auto& b : bodies)
        if (!s.put(ObjectKind::Chunk, b)) state.SkipWithError("put");
      if (!g.finish()) state.SkipWithError("finish");
    }
    state.PauseTiming();
    // Deletes the filled directory while the clock is stopped. The placement new then puts a live
    // Dir back, because the destructor still runs at the end of the scope; that one has just an
    // empty directory to delete.
    d.~Dir();
    new (&d) Dir();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_PutBatchedSmall)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100000 small objects, one batch: what compare_git.sh measures against git.
BENCHMARK(BM_PutBatchedSmall)->Name("BM_Write100kSmall")->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Large contents through put_batched: 256 MiB as 1 MiB objects, compressed on all cores.
void BM_PutBatchedLarge(benchmark::State& state) {
  const std::size_t count = 256, size = 1 << 20;
  std::vector<std::pair<ObjectKind, Bytes>> objs;
  // Seeds 0 to 255 give the objects different text, which keeps them distinct even though each
  // round writes the same salt into all of them.
  for (std::size_t i = 0; i < count; ++i) objs.emplace_back(ObjectKind::Chunk, large_body(size, i));
  for (auto _ : state) {
    state.PauseTiming();
    Dir d;
    Store s = open_store(d);
    // Fresh content each round so nothing is already stored.
    std::uint64_t salt = next_salt();
    // Overwrites just the first eight bytes, so a round gets new contents without generating 256
    // MiB of text again.
    for (auto& [k, b] : objs) std::memcpy(b.data(), &salt, sizeof salt);
    state.ResumeTiming();
    {
      auto g = s.begin_batch();
      if (!s.put_batched(objs)) state.SkipWithError("put_batched");
      if (!g.finish()) state.SkipWithError("finish");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}
BENCHMARK(BM_PutBatchedLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Members are destroyed in reverse order, so the store goes before the directory it lives in.
struct PackedFixture {
  Dir d;
  std::optional<Store> s;
  std::vector<Hash> ids;
  explicit PackedFixture(std::size_t n) {
    s.emplace(open_store(d));
    std::uint64_t salt = next_salt();
    auto g = s->begin_batch();
    for (std::size_t i = 0; i < n; ++i) ids.push_back(*s->put(ObjectKind::Chunk, small_body(i, salt)));
    if (!g.finish()) std::abort();
    // Reads then jump about the stored objects instead of following the order of writing. The
    // fixed seed repeats the same order on each run with a given library.
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(7));
  }
};

void BM_ReadPacked(benchmark::State& state) {
  PackedFixture f(100000);
  std::size_t i = 0;
  for (auto _ : state) {
    // Wraps round to the first id after 100,000 reads, so a longer run reads the same objects
    // again.
    auto r = f.s->read_object(f.ids[i++ % f.ids.size()]);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadPacked)->Unit(benchmark::kMicrosecond);

void BM_ReadManyPacked(benchmark::State& state) {
  PackedFixture f(100000);
  for (auto _ : state) {
    auto r = f.s->read_many(f.ids);
    benchmark::DoNotOptimize(r);
  }
  // One iteration asks for all 100,000 ids in a single call, hence the multiplication.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.ids.size()));
}
BENCHMARK(BM_ReadManyPacked)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
