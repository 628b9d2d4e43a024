// Bundle encoding and decoding: 100,000 small objects, and 1 GiB of chunks (4096 of 256 KiB).
// Decoding copies each chunk body once, from the wire into the record.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <random>

#include "core/protocol/bundle.hpp"

namespace vek {
namespace {

Bundle small_objects() {
  Bundle b;
  b.objects.reserve(100'000);
  for (std::uint64_t i = 0; i < 100'000; ++i) {
    std::string s = "object " + std::to_string(i) + " ";
    while (s.size() < 100) s += "lorem ipsum ";
    b.objects.push_back({ObjectKind::Blob, to_bytes(s)});
  }
  return b;
}

Bundle gib_of_chunks() {
  Bundle b;
  std::mt19937_64 rng(7);
  const std::size_t chunk = 256 * 1024;
  b.objects.reserve(4096);
  for (int i = 0; i < 4096; ++i) {
    Bytes body(chunk);
    for (std::size_t k = 0; k < chunk; k += 8) {
      const std::uint64_t r = rng();
      std::memcpy(body.data() + k, &r, 8);
    }
    b.objects.push_back({ObjectKind::Chunk, std::move(body)});
  }
  return b;
}

std::size_t payload(const Bundle& b) {
  std::size_t n = 0;
  for (const auto& o : b.objects) n += o.body.size();
  return n;
}

const Bundle& fixture(int which) {
  static const Bundle small = small_objects();
  if (which == 0) return small;
  static const Bundle big = gib_of_chunks();
  return big;
}

void BM_BundleEncode(benchmark::State& state) {
  const Bundle& b = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Bytes out = protocol::encode_bundle(b);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload(b)));
}

void BM_BundleDecode(benchmark::State& state) {
  const Bundle& b = fixture(static_cast<int>(state.range(0)));
  const Bytes wire = protocol::encode_bundle(b);
  for (auto _ : state) {
    auto back = protocol::decode_bundle_response(wire);
    if (!back || back->objects.size() != b.objects.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

// 0: 100,000 small objects; 1: 1 GiB of chunks.
BENCHMARK(BM_BundleEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BundleDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace vek

int main(int argc, char** argv) {
  // The allocator settings of the program (cli/main.cpp), so that large bodies come from the
  // heap as they do there.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_TOP_PAD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
