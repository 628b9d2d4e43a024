// The working-tree walk and scan against `git` on the same tree: a synthetic tree of
// VEK_BENCH_FILES files (default 50,000) in 20 x 25 directories, with the Git directory kept
// outside the tree so that both tools walk exactly the same entries.
//  - walk: the parallel ignore-aware walk alone;
//  - scan_read_all + blob hashes: the scan without a manifest (every file read) and the blob
//    hash of every file on the pool — the cost of a first snapshot's reading and naming;
//  - scan_clean: the scan with a manifest that vouches for every file (one lstat each);
//  - scan_100_touched: the same after touching 100 files (those are read again);
//  - git_status / git_status_100_touched: `git status --porcelain` on the committed tree;
//  - git_ls_files_others: `git ls-files -o` (the untracked walk).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/store/blob_hash.hpp"
#include "core/worktree/scan.hpp"
#include "core/worktree/walk.hpp"
#include "core/worktree/working_tree.hpp"
#include "core/process/process.hpp"
#include "core/util/parallel.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;

struct Fixture {
  stdfs::path base, tree, git_dir;
  std::size_t files = 0;
  Manifest manifest = Manifest::empty();

  Fixture() {
    const char* n = std::getenv("VEK_BENCH_FILES");
    files = n ? std::strtoul(n, nullptr, 10) : 50000;
    std::string tmpl = (stdfs::temp_directory_path() / "vek-bench-walk-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    tree = base / "tree";
    git_dir = base / "git";
    std::uint64_t x = 12345;
    for (std::size_t i = 0; i < files; ++i) {
      stdfs::path dir = tree / ("d" + std::to_string(i % 20)) / ("e" + std::to_string((i / 20) % 25));
      if (i < 500) stdfs::create_directories(dir);
      std::string body;
      std::size_t len = 200 + (i * 7919) % 3000;
      for (std::size_t k = 0; k < len; ++k) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        body += static_cast<char>('a' + (x >> 59) % 26);
        if (k % 60 == 59) body += '\n';
      }
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << body;
    }
    std::ofstream(tree / ".vekignore") << "*.o\n";
    std::string git = "git --git-dir=" + git_dir.string() + " --work-tree=" + tree.string();
    std::string setup = git + " init -q && " + git + " add -A && " + git +
                        " -c user.name=b -c user.email=b@b commit -qm x";
    if (std::system(setup.c_str()) != 0) std::fprintf(stderr, "git setup failed\n");
    // A manifest as a snapshot would leave it: every file, written 10 s after now.
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    u128 written = static_cast<u128>(now.tv_sec + 10) * 1'000'000'000u;
    ScanInputs in = inputs();
    auto map = repo::scan_working_copy(in);
    if (!map) std::abort();
    std::string text = "# written=" + manifest::format_u128(written) + "\n";
    for (auto& [path, e] : *map) {
      if (!e.stat) continue;
      text += Manifest::format_entry(path, e.stat->size, e.stat->mtime_ns, "", repo::blob_hash(*e.content),
                                     std::nullopt, false);
    }
    manifest = Manifest::parse(std::string_view(text));
  }
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }

  ScanInputs inputs() const {
    ScanInputs in;
    in.root = tree;
    in.repo_dir = base / "vekdir";
    in.store_contains = [](const Hash&) { return true; };
    return in;
  }

  void touch_100() const {
    std::size_t step = files / 100;
    for (std::size_t i = 0, n = 0; n < 100 && i < files; i += step, ++n) {
      stdfs::path p = tree / ("d" + std::to_string(i % 20)) / ("e" + std::to_string((i / 20) % 25)) /
                      ("f" + std::to_string(i) + ".txt");
      std::ofstream(p, std::ios::app) << "x";
    }
  }

  int git(std::vector<std::string> args) const {
    process::Command c;
    c.program = "/usr/bin/git";
    c.args = {"--git-dir=" + git_dir.string(), "--work-tree=" + tree.string()};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = process::environment_without({});
    auto r = process::run(c);
    return r && r->success() ? 0 : 1;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_walk(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::atomic<std::size_t> n{0};
    repo::walk_parallel({f.tree, [](const repo::WalkEntry& e) { return !repo::is_vek_entry(e); }},
                        [&](const repo::WalkEvent& ev) {
                          if (ev && ev->type == repo::EntryType::File) ++n;
                          return repo::WalkControl::Continue;
                        });
    benchmark::DoNotOptimize(n.load());
  }
  state.counters["files"] = static_cast<double>(f.files);
}

void BM_scan_read_all_and_blob_hashes(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto map = repo::scan_working_copy(f.inputs());
    if (!map) state.SkipWithError("scan failed");
    std::vector<const ScannedEntry*> entries;
    for (auto& [p, e] : *map) entries.push_back(&e);
    std::vector<Hash> ids(entries.size());
    util::parallel_for(std::size_t{0}, entries.size(), [&](std::size_t i) { ids[i] = repo::blob_hash(*entries[i]->content); });
    benchmark::DoNotOptimize(ids.data());
  }
}

void BM_scan_clean(benchmark::State& state) {
  Fixture& f = fixture();
  ScanInputs in = f.inputs();
  in.manifest = &f.manifest;
  for (auto _ : state) {
    auto map = repo::scan_working_copy(in);
    if (!map) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(map->size());
  }
}

void BM_scan_100_touched(benchmark::State& state) {
  Fixture& f = fixture();
  ScanInputs in = f.inputs();
  in.manifest = &f.manifest;
  for (auto _ : state) {
    state.PauseTiming();
    f.touch_100();
    state.ResumeTiming();
    auto map = repo::scan_working_copy(in);
    if (!map) state.SkipWithError("scan failed");
    std::size_t read = 0;
    for (auto& [p, e] : *map) read += !e.content->empty();
    state.counters["read"] = static_cast<double>(read);
  }
}

void BM_git_status(benchmark::State& state) {
  Fixture& f = fixture();
  f.git({"status", "--porcelain"});  // let git refresh its index once
  for (auto _ : state) benchmark::DoNotOptimize(f.git({"status", "--porcelain"}));
}

void BM_git_status_100_touched(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.touch_100();
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.git({"status", "--porcelain"}));
  }
}

void BM_git_ls_files_others(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.git({"ls-files", "-o"}));
}

BENCHMARK(BM_walk)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_scan_read_all_and_blob_hashes)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_scan_clean)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_git_status)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_git_ls_files_others)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_scan_100_touched)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_git_status_100_touched)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
