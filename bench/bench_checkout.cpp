// Checkout of a whole tree against `git checkout` of the same tree, for 10,000 and 100,000
// files, in one run; the ratios vek/git are printed at the end.
//  - vek_checkout/N: `checkout::check_out` from the empty state to a state of N text files (a
//    first checkout: history-only load, graph reads, rendering, writing, the new manifest
//    and the recorded operation). Removing them again is not timed.
//  - git_checkout/N: `git checkout -q` from an empty commit to a commit of the same files.
// Files are small source-like texts (8 to 40 lines) in 50 x 40 directories.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/ops/checkout/check_out.hpp"
#include "core/repo/repo.hpp"
#include "core/process/process.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;

// Spreads files evenly over 2,000 leaf directories: i % 50 picks the outer one and i / 50 % 40 the
// inner, so i = 1234 gives d34/e24/f1234.txt. The index in the file name keeps every path distinct
// even after the directories wrap around at 2,000.
std::string file_path(std::size_t i) {
  return "d" + std::to_string(i % 50) + "/e" + std::to_string((i / 50) % 40) + "/f" + std::to_string(i) + ".txt";
}

// Depends on i alone, so the vek and git trees get identical bytes although each side calls it
// separately. The 7919 multiplier scatters the line counts over 8 to 40: i = 0 gives 8 lines and i
// = 1 gives 8 + 32 = 40.
std::string file_body(std::size_t i) {
  std::string body;
  std::size_t lines = 8 + (i * 7919) % 33;
  std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ i;
  for (std::size_t l = 0; l < lines; ++l) {
    // The top six bits give 0 to 63, so a line has 10 to 73 letters before its newline.
    std::size_t len = 10 + (x >> 58);
    for (std::size_t k = 0; k < len; ++k) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      body += static_cast<char>('a' + (x >> 59) % 26);
    }
    body += '\n';
  }
  return body;
}

// Holds both repositories under one temporary directory, which the destructor removes. After
// construction both have the whole tree stored but no files checked out.
struct Trees {
  std::size_t files;
  stdfs::path base;
  std::optional<Repo> repo;
  Hash full{};
  stdfs::path git_tree;

  explicit Trees(std::size_t n) : files(n) {
    std::string tmpl = (stdfs::temp_directory_path() / "vek-bench-checkout-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl itself, so base may be taken from tmpl only after
    // this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    ::setenv("VEK_HOME", (base / "user").c_str(), 1);
    auto r = repo::init(base / "vek");
    if (!r) {
      std::fprintf(stderr, "init: %s\n", r.error().to_string().c_str());
      std::abort();
    }
    repo.emplace(std::move(*r));

    // One change creating every directory and file.
    Change c;
    c.change_id.bytes = ids::random();
    c.hlc = Hlc{1'700'000'000'000, 0};
    c.message = "tree";
    // The empty path maps to the zero NodeId, the parent given to top-level directories.
    std::map<std::string, NodeId> dirs{{"", NodeId{}}};
    // Walks the path one slash at a time and creates the directories not met before, parents
    // first. For d34/e24/f1234.txt it makes sure of d34, then d34/e24, and returns the latter's id
    // once no slash is left. The map keeps a directory shared by many files from being created
    // twice.
    auto dir_of = [&](const std::string& path) {
      std::string parent;
      std::size_t start = 0;
      for (;;) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) return dirs.at(parent);
        std::string d = path.substr(0, slash);
        if (!dirs.contains(d)) {
          NodeId n;
          n.bytes = ids::random();
          c.tree_ops.push_back(TreeOp::create(n, NodeKind::Dir, {}, dirs.at(parent), path.substr(start, slash - start)));
          dirs.emplace(d, n);
        }
        parent = d;
        start = slash + 1;
      }
    };
    for (std::size_t i = 0; i < files; ++i) {
      std::string p = file_path(i);
      // Called before the file's own operation is added, so the directory operations stand ahead
      // of it in tree_ops.
      NodeId parent = dir_of(p);
      NodeId n;
      n.bytes = ids::random();
      c.tree_ops.push_back(TreeOp::create(n, NodeKind::File, {}, parent, p.substr(p.rfind('/') + 1)));
      c.edits.push_back(Edit::insert(n, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(file_body(i)))));
    }
    {
      // Lives until the end of this block, so the batch is over before the git half begins.
      auto batch = repo->store.begin_batch();
      auto h = repo->store.put_change(c);
      if (!h) std::abort();
      full = *h;
    }

    // The same files for git, committed after an empty commit.
    git_tree = base / "git";
    stdfs::create_directories(git_tree);
    git({"init", "-q"});
    // The empty commit gives git a starting point without files, matching the empty state on the
    // vek side.
    git({"commit", "-q", "--allow-empty", "-m", "empty"});
    git({"tag", "empty"});
    for (std::size_t i = 0; i < files; ++i) {
      stdfs::path p = git_tree / file_path(i);
      stdfs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << file_body(i);
    }
    git({"add", "-A"});
    git({"commit", "-q", "-m", "tree"});
    git({"tag", "full"});
    // Leaves the work tree without the files, so that the first timed checkout has to write all of
    // them.
    git({"checkout", "-q", "empty"});
  }
  ~Trees() {
    std::error_code ec;
    // The error_code overload reports a failure through ec instead of throwing, which a destructor
    // must not do.
    stdfs::remove_all(base, ec);
  }

  // Runs one git command in git_tree and aborts if it cannot be run or exits with failure. args
  // must not be empty: its first entry is the subcommand, and is also what the error message
  // prints.
  void git(std::vector<std::string> args) const {
    process::Command c;
    c.program = "/usr/bin/git";
    // These options belong to git itself and must come before the subcommand, so args is appended
    // after them. The identity is given here because commits need one and HOME points into the
    // temporary directory.
    c.args = {"-C", git_tree.string(), "-c", "user.name=b", "-c", "user.email=b@b", "-c", "advice.detachedHead=false"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/bin:/bin", "HOME=" + base.string()};
    auto r = process::run(c);
    if (!r || !r->success()) {
      std::fprintf(stderr, "git %s failed\n", args.front().c_str());
      std::abort();
    }
  }

  void vek_checkout(const std::vector<Hash>& heads) {
    auto r = checkout::check_out(*repo, heads, false, "vek checkout bench");
    if (!r) {
      std::fprintf(stderr, "checkout: %s\n", r.error().to_string().c_str());
      std::abort();
    }
  }
};

// Builds each size once and shares it between the vek and git benchmarks. The first caller pays
// for the build, before its timed loop starts.
Trees& trees(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Trees>> all;
  auto& t = all[n];
  if (!t) t = std::make_unique<Trees>(n);
  return *t;
}

void BM_vek_checkout(benchmark::State& state) {
  Trees& t = trees(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    t.vek_checkout({t.full});
    state.PauseTiming();
    // An empty list of heads takes the files away again, so each timed pass starts from the same
    // empty state.
    t.vek_checkout({});
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(t.files);
}

void BM_git_checkout(benchmark::State& state) {
  Trees& t = trees(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    t.git({"checkout", "-q", "full"});
    state.PauseTiming();
    t.git({"checkout", "-q", "empty"});
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(t.files);
}

// The real time is used because git works in a child process, whose CPU time is not counted here.
// Iterations(3) and UseRealTime also add "/iterations:3/real_time" to the benchmark names, which
// RatioReporter looks up; change them together.
BENCHMARK(BM_vek_checkout)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_git_checkout)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps each run's time to print the ratios once everything ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The adjusted time is per iteration in the benchmark's own unit, here milliseconds.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* n : {"10000", "100000"}) {
      auto v = times_.find(std::string("BM_vek_checkout/") + n + "/iterations:3/real_time");
      auto g = times_.find(std::string("BM_git_checkout/") + n + "/iterations:3/real_time");
      // A size is passed over when either side did not run, for instance under a filter, or when
      // git's time would make the division meaningless.
      if (v == times_.end() || g == times_.end() || g->second <= 0) continue;
      std::printf("checkout of %s files: vek %.1f ms, git %.1f ms, ratio vek/git %.2f\n", n, v->second, g->second,
                  v->second / g->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace vek

// Spelled out instead of BENCHMARK_MAIN so that the custom reporter can be passed in.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vek::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
