// Push to a repository on the same machine, beside git doing the same: 1,000 new changes, each
// adding 10 files (10,000 files in all; VEK_BENCH_CHANGES changes the count), pushed from a
// clone to its origin, against `git push` of the same history. Each row runs once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/push.hpp"
#include "core/repo/repo.hpp"
#include "core/util/random.hpp"

namespace vek {
namespace {

// Sets two pushes of matching histories against each other. The fixture, built at first use and
// outside the timing, gives each tool an origin with a small start, clones it, and adds the new
// changes to the clone alone. The vek push is a library call in this process, while git runs
// through the shell, so its time includes starting the processes. A push uses up its input: once
// the origin has the changes, there is nothing left to send.
constexpr int kFilesEach = 10;

int change_count() {
  const char* n = std::getenv("VEK_BENCH_CHANGES");
  return n ? std::atoi(n) : 1000;
}

// exit destroys finished statics, so a failure during a benchmark still cleans up, but one inside
// build_fixture leaves its directory behind, as the holder is not complete yet.
void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_push: %s failed\n", what.c_str());
    std::exit(1);
  }
}

void sh(const std::string& line) { must(std::system(line.c_str()) == 0, line); }

// Both histories take their contents from here, which keeps the pushed text the same on either
// side.
std::string file_text(int i, int k) {
  return "file " + std::to_string(i) + "." + std::to_string(k) + "\nsecond line\n";
}

struct Fixture {
  std::filesystem::path dir;
  int changes = 0;
};

// Changes [from, to) on top of the bookmark of the repository at `where`, as one operation.
void add_vek_changes(const std::filesystem::path& where, int from, int to) {
  auto repo = Repo::open(where, fs::posix());
  must(repo.has_value(), "opening " + where.string());
  auto cur = repo->current_op();
  must(cur.has_value(), "reading the operation log");
  View view = cur->second.view;
  std::vector<Hash> tip;
  // The bookmark names a stored state, which get_state turns into change hashes. Without a main
  // bookmark the tip stays empty and the first change has no dependencies.
  if (auto it = view.bookmarks.find("main"); it != view.bookmarks.end()) tip = repo->store.get_state(it->second).value();
  {
    auto batch = repo->store.begin_batch();
    for (int i = from; i < to; ++i) {
      Change c;
      c.change_id = ChangeId::random();
      // A thousand times the committer time that add_git_commits writes for the same number.
      c.hlc = Hlc{1'600'000'000'000ull + static_cast<std::uint64_t>(i) * 1000, 0};
      c.message = "add files of " + std::to_string(i);
      c.deps = tip;
      for (int k = 0; k < kFilesEach; ++k) {
        NodeId node{};
        // Numbers files across all changes: change 3, file 7 gets 38, and change 4 starts at 41.
        // The 1 added keeps the very first file from having the `NodeId{}` used as parent.
        const int n = i * kFilesEach + k + 1;
        for (int b = 0; b < 4; ++b) node.bytes[b] = static_cast<std::uint8_t>(n >> (8 * b));
        const std::string name = "f" + std::to_string(i) + "_" + std::to_string(k) + ".txt";
        c.tree_ops.push_back(TreeOp::create(node, NodeKind::File, Mode{}, NodeId{}, name));
        c.edits.push_back(Edit::insert(node, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(file_text(i, k)))));
      }
      auto stored = repo->store.put_change(c);
      must(stored.has_value(), "storing a change");
      tip = {*stored};
    }
    must(batch.finish().has_value(), "writing the batch");
  }
  auto state = repo->store.put_state(tip);
  must(state.has_value(), "storing the state");
  view.bookmarks["main"] = *state;
  must(repo->record_op(cur->first, "bench history", std::move(view)).has_value(), "recording the operation");
  must(repo->pack_if_many_loose().has_value(), "packing");
}

// Git's counterpart of add_vek_changes. fast-import moves the branch without touching the working
// tree, which is enough for a push.
void add_git_commits(const std::filesystem::path& where, int from, int to) {
  const auto stream = where.parent_path() / "import.txt";
  {
    // The block closes the stream, and so flushes it, before git reads the file. Binary mode keeps
    // the byte counts below exact.
    std::ofstream out(stream, std::ios::binary);
    for (int i = from; i < to; ++i) {
      const std::string msg = "add files of " + std::to_string(i) + "\n";
      out << "commit refs/heads/main\n"
          << "committer b <b@example.org> " << (1'600'000'000 + i) << " +0000\n"
          << "data " << msg.size() << "\n" << msg;
      // Starts from the existing branch tip; `^0` is needed because fast-import does not let a
      // branch start from itself. Later commits follow on by themselves.
      if (i == from) out << "from refs/heads/main^0\n";
      for (int k = 0; k < kFilesEach; ++k) {
        const std::string text = file_text(i, k);
        // The size counts the text alone: file_text(5, 0) has 21 bytes, and the newline after it
        // is not part of the data.
        out << "M 100644 inline f" << i << "_" << k << ".txt\ndata " << text.size() << "\n" << text << "\n";
      }
    }
  }
  sh("cd " + where.string() + " && git fast-import --quiet < " + stream.string());
}

Fixture build_fixture() {
  Fixture f;
  f.changes = change_count();
  f.dir = std::filesystem::temp_directory_path() / ("vek-bench-push-" + random::hex(6));
  ::setenv("VEK_HOME", (f.dir / "home").c_str(), 1);
  // Both origins start with one change; the clones then add the history to push.
  must(repo::init(f.dir / "vek-origin").has_value(), "vek init");
  add_vek_changes(f.dir / "vek-origin", 0, 1);
  must(sync::clone((f.dir / "vek-origin").string(), f.dir / "vek-clone", std::nullopt, {}).has_value(), "vek clone");
  // Starts at 1 because the origin already holds change 0, so names and node ids do not collide.
  add_vek_changes(f.dir / "vek-clone", 1, 1 + f.changes);
  sh("git init -q -b main " + (f.dir / "git-seed").string());
  sh("cd " + (f.dir / "git-seed").string() + " && echo seed > seed.txt && git add seed.txt && git -c user.name=b "
     "-c user.email=b@example.org commit -q -m seed");
  // Bare, since git by default refuses a push to the checked-out branch of a repository with a
  // working tree.
  sh("git clone -q --bare " + (f.dir / "git-seed").string() + " " + (f.dir / "git-origin").string());
  sh("git clone -q " + (f.dir / "git-origin").string() + " " + (f.dir / "git-clone").string());
  add_git_commits(f.dir / "git-clone", 1, 1 + f.changes);
  return f;
}

Fixture& fixture() {
  // Cleanup belongs to the holder and not to Fixture, which is returned by value: destroying a
  // copy must not delete the directory. Setting VEK_BENCH_KEEP to any value keeps it.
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

void BM_VekPushLocal(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    auto r = Repo::open(f.dir / "vek-clone", fs::posix());
    must(r.has_value(), "opening the clone");
    auto pushed = sync::push(*r, "origin", "main", {});
    if (!pushed) st.SkipWithError(pushed.error().to_string().c_str());
    else if (pushed->size() != 1 || !pushed->front().ok) st.SkipWithError("the push was refused");
  }
}

void BM_GitPushLocal(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) sh("cd " + (f.dir / "git-clone").string() + " && git push -q origin main");
}

BENCHMARK(BM_VekPushLocal)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Wall time is needed because git's work happens in child processes, outside this process's CPU
// time.
BENCHMARK(BM_GitPushLocal)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
