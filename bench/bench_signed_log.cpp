// What signatures cost: signing and checking a chain of changes through the library, and
// `vek log -n 1000` over a signed history against an unsigned one (the built program, named
// by VEK_BIN, run in repositories made here). Not a test: run by hand.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs/fs.hpp"
#include "core/repo/repo.hpp"
#include "core/util/random.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/ops/trust/seal.hpp"

namespace {

namespace stdfs = std::filesystem;
constexpr int kChanges = 10'000;

struct Built {
  stdfs::path dir;
  std::vector<vek::Hash> chain;
};

// A repository whose main bookmark is a chain of `kChanges` changes, each signed when `sign`.
Built build(const char* name, bool sign) {
  const stdfs::path root = stdfs::temp_directory_path() / ("vek-bench-sig-" + vek::random::hex(6)) / name;
  stdfs::create_directories(root);
  ::setenv("VEK_HOME", (root / "home").c_str(), 1);
  auto r = vek::repo::init(root / "wc");
  if (!r) std::abort();
  if (sign) {
    if (!vek::trust::create_identity(*r, "Bench", "bench@example.org", vek::trust::AuthorPlace::Repository, std::nullopt)) std::abort();
  }
  Built out{root / "wc", {}};
  std::vector<vek::Hash> deps;
  for (int i = 0; i < kChanges; ++i) {
    vek::Change c = vek::repo::new_working_copy_change(r->config, deps, "change " + std::to_string(i));
    c.kind = vek::ChangeKind::Normal;
    auto h = r->store.put(vek::ObjectKind::Change, c.encode());
    if (!h) std::abort();
    if (sign && !vek::trust::sign_change(*r, *h)) std::abort();
    out.chain.push_back(*h);
    deps = {*h};
  }
  if (!r->set_bookmark("main", deps)) std::abort();
  return out;
}

const Built& plain() {
  static const Built b = build("plain", false);
  return b;
}
const Built& signed_history() {
  static const Built b = build("signed", true);
  return b;
}

void BM_SignChange(benchmark::State& st) {
  const Built& b = signed_history();
  auto r = vek::Repo::open(b.dir, vek::fs::posix());
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(vek::trust::sign_change(*r, b.chain[i++ % b.chain.size()]));
}

void BM_SignatureStatus(benchmark::State& st) {
  const Built& b = signed_history();
  auto r = vek::Repo::open(b.dir, vek::fs::posix());
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(vek::repo::change_signature_status(*r, b.chain[i++ % b.chain.size()]));
}

void run_log(benchmark::State& st, const Built& b) {
  const char* bin = std::getenv("VEK_BIN");
  if (!bin) {
    st.SkipWithError("set VEK_BIN to the built vek");
    return;
  }
  const std::string cmd = "cd '" + b.dir.string() + "' && '" + bin + "' log -n 1000 >/dev/null";
  for (auto _ : st)
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("vek log failed");
}

void BM_LogUnsigned1000(benchmark::State& st) { run_log(st, plain()); }
void BM_LogSigned1000(benchmark::State& st) { run_log(st, signed_history()); }

}  // namespace

BENCHMARK(BM_SignChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignatureStatus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogUnsigned1000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LogSigned1000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
