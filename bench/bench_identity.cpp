// Key derivation, signing and verification per algorithm and for the hybrid signature.
#include <benchmark/benchmark.h>

#include "core/identity/ed25519.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/mldsa65.hpp"
#include "core/identity/secret.hpp"

namespace {

// Measures each algorithm on its own and then the hybrid pair, with every key coming from one
// fixed 64-byte secret so that runs are comparable. The single-algorithm cases pass a seed
// straight to the algorithm, while the hybrid ones go through an identity and sign a digest under
// a signing domain. Whatever stands before a benchmark's loop is setup and is not timed;
// DoNotOptimize keeps the unused results from being removed.
vek::Secret bench_secret() {
  std::array<std::uint8_t, 64> b{};
  // The cast keeps the low byte: i = 19 gives 248, and i = 20 gives 261, stored as 5. As 13 is
  // odd, the 64 bytes are all different.
  for (int i = 0; i < 64; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return vek::Secret(b);
}

const vek::Bytes kMessage(80, 0x5a);

void BM_Ed25519Derive(benchmark::State& st) {
  const auto seed = bench_secret().ed25519_seed();
  for (auto _ : st) benchmark::DoNotOptimize(vek::ed25519::public_key(seed));
}
void BM_Ed25519Sign(benchmark::State& st) {
  const auto seed = bench_secret().ed25519_seed();
  for (auto _ : st) benchmark::DoNotOptimize(vek::ed25519::sign(seed, kMessage));
}
void BM_Ed25519Verify(benchmark::State& st) {
  const auto seed = bench_secret().ed25519_seed();
  const auto pk = vek::ed25519::public_key(seed);
  const auto sig = vek::ed25519::sign(seed, kMessage);
  for (auto _ : st) benchmark::DoNotOptimize(vek::ed25519::verify(pk, kMessage, sig));
}

void BM_MlDsa65Derive(benchmark::State& st) {
  const auto seed = bench_secret().mldsa65_seed();
  for (auto _ : st) benchmark::DoNotOptimize(vek::mldsa65::public_key(seed));
}
// Includes deriving the key pair from the seed, as every signature does.
void BM_MlDsa65Sign(benchmark::State& st) {
  const auto seed = bench_secret().mldsa65_seed();
  vek::Bytes msg = kMessage;
  // Wraps from 255 to 0, so long runs cycle through 256 messages.
  std::uint8_t n = 0;
  for (auto _ : st) {
    msg[0] = n++;  // different messages take different numbers of rejection rounds
    benchmark::DoNotOptimize(vek::mldsa65::sign(seed, msg));
  }
}
void BM_MlDsa65Verify(benchmark::State& st) {
  const auto seed = bench_secret().mldsa65_seed();
  const auto pk = vek::mldsa65::public_key(seed);
  const auto sig = vek::mldsa65::sign(seed, kMessage);
  for (auto _ : st) benchmark::DoNotOptimize(vek::mldsa65::verify(pk, kMessage, sig));
}

void BM_HybridDerive(benchmark::State& st) {
  const vek::Secret secret = bench_secret();
  for (auto _ : st) benchmark::DoNotOptimize(vek::Identity::from_seeds(secret, "bench", "b@example.org", 1));
}
void BM_HybridSign(benchmark::State& st) {
  const vek::Secret secret = bench_secret();
  const vek::Identity id = vek::Identity::from_seeds(secret, "bench", "b@example.org", 1);
  // Taken once here, so the loop times the signing and not the key id.
  const vek::KeyId key = id.key_id();
  vek::Hash digest{};
  for (auto _ : st) {
    // Changes the digest before every signature, so that the timing is not tied to the rejection
    // rounds of a single message.
    digest.bytes[0]++;
    benchmark::DoNotOptimize(vek::identity::sign(secret, vek::SigningDomain::Change, key, digest));
  }
}
void BM_HybridVerify(benchmark::State& st) {
  const vek::Secret secret = bench_secret();
  const vek::Identity id = vek::Identity::from_seeds(secret, "bench", "b@example.org", 1);
  const vek::Hash digest{};
  const vek::Signature sig = vek::identity::sign(secret, vek::SigningDomain::Change, id.key_id(), digest);
  // Domain and digest must be the ones signed above, or this would time a mismatch.
  for (auto _ : st) benchmark::DoNotOptimize(id.verify(sig, vek::SigningDomain::Change, digest));
}

}  // namespace

BENCHMARK(BM_Ed25519Derive);
BENCHMARK(BM_Ed25519Sign);
BENCHMARK(BM_Ed25519Verify);
BENCHMARK(BM_MlDsa65Derive);
BENCHMARK(BM_MlDsa65Sign);
BENCHMARK(BM_MlDsa65Verify);
BENCHMARK(BM_HybridDerive);
BENCHMARK(BM_HybridSign);
BENCHMARK(BM_HybridVerify);
BENCHMARK_MAIN();
