// A reading snapshot (status's, diff's) of a few files builds, renders and keeps the view of each
// in turn and lets its graph go, what follows the render asking the views; the viewing snapshot
// holds every graph it built to the end. On every kind of edit both must record the same change,
// report the same paths, render the same texts and keep the same views, byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "core/ops/snapshot/loaded_graph.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/repo.hpp"
#include "core/store/store.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/work_above.hpp"

namespace vek {
namespace {

using namespace vek::testing;
namespace stdfs = std::filesystem;

class InTurnRepo {
 public:
  InTurnRepo() {
    auto r = repo::init(wc);
    if (!r) throw std::runtime_error(r.error().to_string());
    repo_.emplace(std::move(*r));
  }
  Repo& repo() { return *repo_; }

  // Files get a time well before any manifest, so that a manifest can vouch for them.
  void put(const std::string& rel, const std::string& text) {
    write(wc / rel, text);
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 100;
    t[1] = t[0];
    ::utimensat(AT_FDCWD, (wc / rel).c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
  std::string read_wc(const std::string& rel) { return read(wc / rel); }
  // The working copy as it is becomes a normal change, and the working copy a fresh one above it.
  void commit(const std::string& message) {
    auto s = snapshot::snapshot(repo(), "vek status", true);
    if (!s) throw std::runtime_error(s.error().to_string());
    Change c = s->change;
    c.kind = ChangeKind::Normal;
    c.change_id = ChangeId::random();
    c.message = message;
    Hash h = *repo().store.put_change(c);
    if (!testing::work_above(repo(), {h})) throw std::runtime_error("recording failed");
  }
  stdfs::path views_root() { return repo().repo_dir / "index" / "views"; }
  // Every kept view's bytes, by its place under the views' directory.
  std::map<std::string, std::string> views() {
    std::map<std::string, std::string> out;
    if (!stdfs::exists(views_root())) return out;
    for (const auto& e : stdfs::recursive_directory_iterator(views_root()))
      if (e.is_regular_file()) out.emplace(stdfs::relative(e.path(), views_root()).string(), read(e.path()));
    return out;
  }

  TempDir dir;
  EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  stdfs::path wc = dir / "wc";
  std::optional<Repo> repo_;
};

std::string numbered(const std::string& tag, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += tag + " line " + std::to_string(i) + "\n";
  return out;
}

// Three long files edited over a few commits (lines inserted, lines a later commit inserted
// deleted, lines rewritten) and a short one, below the length views are kept from.
void history(InTurnRepo& r) {
  r.put("a.c", numbered("a", 0, 400));
  r.put("d/b.h", numbered("b", 0, 300));
  r.put("c.txt", numbered("c", 0, 500));
  r.put("short.txt", numbered("s", 0, 20));
  r.commit("base");
  r.put("a.c", numbered("a", 0, 100) + numbered("first", 0, 5) + numbered("a", 100, 400));
  r.put("d/b.h", numbered("b", 0, 150) + numbered("b", 160, 300));
  r.put("short.txt", numbered("s", 0, 10) + numbered("first", 0, 3) + numbered("s", 10, 20));
  r.commit("first");
  r.put("a.c", numbered("a", 0, 100) + numbered("first", 1, 4) + numbered("second", 0, 2) + numbered("a", 100, 400));
  r.put("c.txt", numbered("c", 0, 250) + "rewritten\n" + numbered("c", 251, 500));
  r.commit("second");
}

struct InTurnCase {
  std::string name;
  std::function<void(InTurnRepo&)> edit;
  std::vector<std::string> served;  // files whose graphs the reading snapshot lets go of
};

TEST(SnapshotBuiltInTurn, SameChangePathsTextsAndViewsAsHoldingEveryGraph) {
  const std::vector<InTurnCase> cases{
      {"one line appended to two files",
       [](InTurnRepo& r) {
         r.put("c.txt", r.read_wc("c.txt") + "appended\n");
         r.put("d/b.h", r.read_wc("d/b.h") + "appended\n");
       },
       {"c.txt", "d/b.h"}},
      {"one file edited, its graph built alone", [](InTurnRepo& r) { r.put("c.txt", "top\n" + r.read_wc("c.txt")); }, {}},
      {"lines of several commits deleted in three files",
       [](InTurnRepo& r) {
         r.put("a.c", numbered("a", 0, 100) + numbered("a", 100, 400));
         r.put("d/b.h", numbered("b", 0, 140) + numbered("b", 170, 300));
         r.put("c.txt", numbered("c", 0, 249) + numbered("c", 252, 500));
       },
       {"a.c", "c.txt", "d/b.h"}},
      {"edits at both ends and a short file",
       [](InTurnRepo& r) {
         r.put("a.c", "top\n" + r.read_wc("a.c") + "bottom\n");
         r.put("short.txt", "short\n");
       },
       {"a.c"}},
      {"a file replaced whole, another deleted",
       [](InTurnRepo& r) {
         r.put("c.txt", numbered("other", 0, 40));
         stdfs::remove(r.wc / "d" / "b.h");
       },
       {"c.txt"}},
      {"text made binary beside an edit",
       [](InTurnRepo& r) {
         r.put("a.c", std::string("\0\1\2", 3) + r.read_wc("a.c"));
         r.put("c.txt", numbered("c", 0, 100) + numbered("c", 101, 500));
       },
       {"a.c", "c.txt"}},
  };
  for (const InTurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    InTurnRepo r;
    history(r);
    c.edit(r);
    const std::string manifest = read(r.repo().manifest_path());
    // Each snapshot starts with no view kept and the manifest as the edits left it, so both
    // build the same graphs.
    stdfs::remove_all(r.views_root());
    auto held = snapshot::snapshot_viewed(r.repo(), "vek status");
    ASSERT_TRUE(held) << held.error().to_string();
    const auto held_views = r.views();
    stdfs::remove_all(r.views_root());
    write(r.repo().manifest_path(), manifest);
    r.repo().manifest_cache.reset();
    auto in_turn = snapshot::snapshot_reading(r.repo(), "vek status");
    ASSERT_TRUE(in_turn) << in_turn.error().to_string();

    EXPECT_EQ(in_turn->hash, held->hash);
    EXPECT_EQ(in_turn->change.deps, held->change.deps);
    EXPECT_EQ(in_turn->path_changes, held->path_changes);
    EXPECT_FALSE(in_turn->path_changes.empty());
    EXPECT_EQ(r.views(), held_views);
    EXPECT_FALSE(held_views.empty());
    for (const auto& [path, file] : held->rendered.files) {
      auto f = in_turn->rendered.files.find(path);
      ASSERT_NE(f, in_turn->rendered.files.end()) << path;
      EXPECT_TRUE(f->second.content.bytes == file.content.bytes) << path;
      EXPECT_TRUE(f->second.content.sections == file.content.sections) << path;
    }
    // The way taken: the long files' graphs let go of, their views standing for them.
    const auto entries = in_turn->rendered.entries;
    for (const std::string& path : c.served) {
      const NodeId node = entries->at(path).node;
      EXPECT_TRUE(in_turn->views.contains(node)) << path;
      EXPECT_EQ(snapshot::loaded_graph(in_turn->base, node), nullptr) << path;
      EXPECT_NE(snapshot::loaded_graph(held->base, node), nullptr) << path;
    }
  }
}

}  // namespace
}  // namespace vek
