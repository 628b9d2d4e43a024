// The history commands against git on the same history: one file of 100 lines edited by 1,000
// changes, one line each (set VEK_BENCH_KEEP to keep both repositories). Times `vek log`, `vek diff` of the last change and `vek blame` of
// the file against `git log`, `git show` and `git blame`, each run as a process with its
// output to /dev/null. The vek program is VEK_BIN (default build/vek).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/objects/state_object.hpp"
#include "core/repo/repo.hpp"
#include "core/util/random.hpp"

namespace vek {
namespace {

// 999 of these changes are edits, which over 100 lines comes to about ten for each line.
constexpr int kChanges = 1000;
constexpr int kLines = 100;

struct Histories {
  std::filesystem::path dir;
  std::string vek_bin;
  std::string last_id;  // the last change's id prefix
};

// The edit number makes each version of a line unique, so every edit is a real change for both
// tools.
std::string line_text(int line, int edit) { return "line " + std::to_string(line) + " edit " + std::to_string(edit) + "\n"; }

// Stops the program when a setup step fails, because the comparison needs both repositories
// complete.
void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_history: %s failed\n", what.c_str());
    std::exit(1);
  }
}

// The vek side through the library; the git side through one fast-import stream.
Histories build() {
  Histories h;
  h.dir = std::filesystem::temp_directory_path() / ("vek-bench-history-" + random::hex(6));
  const char* bin = std::getenv("VEK_BIN");
  // Made absolute because the commands run after changing into the repository directory.
  h.vek_bin = std::filesystem::absolute(bin ? bin : "build/vek");
  ::setenv("VEK_HOME", (h.dir / "home").c_str(), 1);
  auto repo = repo::init(h.dir / "vek");
  must(repo.has_value(), "vek init");

  const NodeId file = [] {
    NodeId n;
    n.bytes.fill(0x42);
    return n;
  }();
  // The current text of every line. The vek side records only the edited line, but each git commit
  // below needs the file in full.
  std::vector<std::string> content(kLines);
  // The atom now holding each line, kept in step with content.
  std::vector<AtomId> atoms(kLines);
  std::string stream;
  Hash prev{};
  for (int i = 0; i < kChanges; ++i) {
    Change c;
    c.change_id = ChangeId::random();
    c.hlc = Hlc{1'600'000'000'000ull + static_cast<std::uint64_t>(i) * 1000, 0};
    c.message = "change " + std::to_string(i);
    int k = -1;
    if (i == 0) {
      std::string all;
      // The inner assignment runs first, so one pass fills content and builds the whole text.
      for (int l = 0; l < kLines; ++l) all += content[l] = line_text(l, 0);
      c.tree_ops.push_back(TreeOp::create(file, NodeKind::File, Mode{}, NodeId{}, "f.txt"));
      c.edits.push_back(Edit::insert(file, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(all))));
    } else {
      c.deps = {prev};
      // 37 and 100 share no factor, so the edits visit every line once before any comes round
      // again: 37, 74, 11, 48 and so on.
      k = (i * 37) % kLines;
      // The neighbours are looked up in atoms, so they are the lines as last edited; the first and
      // last line use the file's start or end instead.
      Vertex after = k == 0 ? Vertex::start() : Vertex{Vertex::Tag::Atom, atoms[k - 1]};
      Vertex before = k == kLines - 1 ? Vertex::end() : Vertex{Vertex::Tag::Atom, atoms[k + 1]};
      // An edit is a deletion of the old atom plus an insertion in the same gap.
      c.edits.push_back(Edit::remove(file, {AtomRange{atoms[k].change, atoms[k].index, atoms[k].index + 1}}));
      content[k] = line_text(k, i);
      c.edits.push_back(Edit::insert(file, after, before, Lines::from_bytes(as_bytes(content[k]))));
    }
    auto stored = repo->store.put_change(c);
    must(stored.has_value(), "storing a change");
    // Must come before the atoms are updated, since they carry the hash of the change just stored.
    prev = *stored;
    if (i == 0)
      for (int l = 0; l < kLines; ++l) atoms[l] = AtomId{prev, static_cast<std::uint32_t>(l)};
    else
      atoms[k] = AtomId{prev, 0};
    // An eight-digit prefix of the last change's id, which BM_VekDiffLast passes to the program.
    if (i == kChanges - 1) h.last_id = c.change_id.to_hex_prefix(8);

    std::string all;
    for (const auto& l : content) all += l;
    // fast-import reads exactly as many bytes as data announces, so the size must match the text:
    // "change 7" gives data 8. No parent is named, as a commit on a branch already in the stream
    // follows its latest one. The time rises by one second per commit, in step with the clock of
    // the vek changes.
    stream += "commit refs/heads/main\ncommitter Bench <bench@example.com> " + std::to_string(1'600'000'000 + i) +
              " +0000\ndata " + std::to_string(c.message.size()) + "\n" + c.message + "\n";
    // Gives the complete file for each commit.
    stream += "M 100644 inline f.txt\ndata " + std::to_string(all.size()) + "\n" + all + "\n";
  }
  // Read once after the loop: all the changes are covered by one state and one recorded operation.
  auto cur = repo->current_op();
  must(cur.has_value(), "reading the operation log");
  View v = cur->second.view;
  auto state = repo->store.put_state({prev});
  must(state.has_value(), "storing the state");
  v.bookmarks["main"] = *state;
  // An empty change on top of the history serves as the working copy of this workspace.
  Change wc = repo::new_working_copy_change(repo->config, {prev}, "");
  auto wc_hash = repo->store.put_change(wc);
  must(wc_hash.has_value(), "storing the working copy");
  v.workspaces[repo->workspace_id] = *wc_hash;
  must(repo->record_op(cur->first, "bench history", std::move(v)).has_value(), "recording the operation");

  std::filesystem::create_directories(h.dir / "git");
  // The temporary stream closes at the end of this statement, so the file is complete before git
  // reads it.
  std::ofstream(h.dir / "stream") << stream;
  const std::string git = "cd " + (h.dir / "git").string() + " && ";
  // The && chain makes a failure in any step a nonzero result. The checkout is needed because
  // fast-import leaves the work tree alone, and git blame f.txt looks for the file there.
  must(std::system((git + "git init -q -b main . && git fast-import --quiet < ../stream && git checkout -q main").c_str()) ==
           0,
       "git fast-import");
  return h;
}

// Built on first use and removed when the program ends.
const Histories& histories() {
  struct Holder {
    Histories h = build();
    ~Holder() {
      if (std::getenv("VEK_BENCH_KEEP")) return;  // kept for profiling the commands by hand
      std::error_code ec;
      std::filesystem::remove_all(h.dir, ec);
    }
  };
  static const Holder holder;
  return holder.h;
}

// Builds the command line before the loop, so that a first call of histories() is not timed. Each
// pass then includes starting a shell and the program, equally for both tools. Error output is
// discarded, so a failure shows only the command.
void run_in(benchmark::State& st, const std::string& sub, const std::string& cmd) {
  const std::string line = "cd " + (histories().dir / sub).string() + " && " + cmd + " >/dev/null 2>&1";
  for (auto _ : st)
    if (std::system(line.c_str()) != 0) st.SkipWithError(("failed: " + cmd).c_str());
}

void BM_VekLog(benchmark::State& st) { run_in(st, "vek", histories().vek_bin + " --plain log"); }
// With its output going to /dev/null git starts no pager.
void BM_GitLog(benchmark::State& st) { run_in(st, "git", "git log"); }
void BM_VekDiffLast(benchmark::State& st) { run_in(st, "vek", histories().vek_bin + " --plain diff " + histories().last_id); }
// HEAD is the tip of main after the checkout in build(), so this shows the same edit as the vek
// benchmark above.
void BM_GitDiffLast(benchmark::State& st) { run_in(st, "git", "git show HEAD"); }
void BM_VekBlame(benchmark::State& st) { run_in(st, "vek", histories().vek_bin + " --plain blame f.txt"); }
void BM_GitBlame(benchmark::State& st) { run_in(st, "git", "git blame f.txt"); }

BENCHMARK(BM_VekLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VekDiffLast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitDiffLast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VekBlame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitBlame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
