// The changes that touch a node, told from what the cached state file stores of it, are those
// that reading every change finds: for a file grown change by change, one started from a
// checkpoint (its records built on stored graphs), and the path log that both serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/flat/index.hpp"
#include "core/ops/history/cached_touches.hpp"
#include "core/ops/history/history.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/repo/load.hpp"
#include "core/state/deferred.hpp"
#include "tests/unit/history_repo_fixture.hpp"

namespace vek::testing {
namespace {

class CachedTouchesTest : public HistoryRepoTest {
 protected:
  const NodeId a = node_n(1), b = node_n(2), d = node_n(3), e = node_n(4), o = node_n(5), l = node_n(6),
               never = node_n(9);
  std::vector<Hash> changes, heads;
  Hash c3;

  static Edit ins(NodeId n, Vertex after, std::string_view s) { return Edit::insert(n, after, Vertex::end(), lines_of(s)); }

  void SetUp() override {
    HistoryRepoTest::SetUp();
    // A file long enough that a checkpoint stores its graph as a blob of its own.
    std::string many;
    for (int i = 0; i < 120; ++i) many += "line number " + std::to_string(i) + " of a longer file\n";
    const Hash h1 = hash::blake3(as_bytes("one")), h2 = hash::blake3(as_bytes("two")),
               h3 = hash::blake3(as_bytes("three")), h4 = hash::blake3(as_bytes("four"));
    Hash c1 = put({},
                  {create_file(a, "a.txt"), TreeOp::create(d, NodeKind::Dir, Mode{}, NodeId{}, "dir"),
                   TreeOp::create(o, NodeKind::File, Mode{false, true}, NodeId{}, "o.bin")},
                  {ins(a, Vertex::start(), many), Edit::replace(o, std::nullopt, h1)}, "add a, dir, o");
    Hash c2 = put({c1}, {create_file(b, "b.txt", d), TreeOp::create(l, NodeKind::Symlink, Mode{}, NodeId{}, "link")},
                  {ins(b, Vertex::start(), "x\ny\n"), Edit::replace(l, std::nullopt, h2)}, "add dir/b, link");
    c3 = put({c2}, {}, {Edit::remove(a, {AtomRange{c1, 1, 2}}), ins(a, Vertex::at(c1, 2), "4\n"),
                        Edit::replace(o, h1, h3)},
             "edit a and o");
    Hash c4 = put({c3}, {TreeOp::move(d, OpId{c1, 1}, NodeId{}, "moved")}, {Edit::remove(b, {AtomRange{c2, 0, 2}})},
                  "move dir, empty b");
    Hash c5 = put({c4}, {TreeOp::remove(a, OpId{c1, 0})}, {Edit::remove(a, {AtomRange{c1, 0, 1}, AtomRange{c3, 0, 1}})},
                  "drop a");
    Hash side = put({c2}, {TreeOp::set_mode(b, OpId{c2, 0}, Mode{true, false})}, {ins(b, Vertex::start(), "s\n")},
                    "side");
    Hash other = put({c1}, {}, {ins(a, Vertex::at(c1, 0), "o\n")}, "other");
    // Deletes that name a line of a change beside, one no change inserted, and a line of a
    // change the state does not hold.
    Hash c6 = put({c5, side}, {create_file(e, "e.txt", d)},
                  {Edit::remove(b, {AtomRange{side, 0, 1}, AtomRange{c2, 5, 6}}), ins(b, Vertex::start(), "z\n"),
                   Edit::remove(a, {AtomRange{other, 0, 1}})},
                  "odd deletes");
    Hash c7 = put({c6}, {TreeOp::move(l, OpId{c2, 1}, d, "link2")}, {Edit::replace(l, h2, h4)}, "move and repoint link");
    changes = {c1, c2, c3, c4, c5, side, other, c6, c7};
    heads = {c7, other};
    set_heads(heads);
  }

  // Every change of the file's table whose ops or edits name the node, each read whole.
  HashSet<Hash> read_touching(const flat::ChangeTable& table, const NodeId& node) {
    HashSet<Hash> out;
    for (std::size_t i = 0; i < table.size(); ++i) {
      auto c = repo().store.load_change(table.hash_at(i));
      EXPECT_TRUE(c.has_value());
      if (!c) continue;
      bool hit = false;
      for (const TreeOp& op : c->tree_ops) hit = hit || op.node == node;
      for (const Edit& ed : c->edits) hit = hit || ed.node == node;
      if (hit) out.insert(table.hash_at(i));
    }
    return out;
  }

  void write_cache() {
    std::filesystem::remove(repo().state_index_path());
    ASSERT_TRUE(repo::load_state(repo(), heads, {.cache = repo::CacheUse::Refresh}).has_value());
  }

  std::string log_of(const std::string& path) {
    auto r = history::log(repo(), path);
    if (!r) return "error: " + r.error().to_string();
    std::string out;
    for (const HistoryEntry& h : *r) out += h.hash.to_hex() + "\n";
    return out;
  }
};

TEST_F(CachedTouchesTest, TheRecordsOfANodeTellTheChangesThatReadingEveryChangeFinds) {
  for (const bool from_checkpoint : {false, true}) {
    SCOPED_TRACE(from_checkpoint ? "records built on a checkpoint's graphs" : "records grown change by change");
    if (from_checkpoint) {
      auto full = repo::load_state(repo(), {c3}, {.history_only = false, .checkpoint = false});
      ASSERT_TRUE(full.has_value());
      ASSERT_TRUE(repo().store_checkpoint(repo().config.bookmark, *full, {c3}).has_value());
    }
    write_cache();
    auto file = repo::cache_file_in_parts(repo());
    ASSERT_TRUE(file && file->change_table());
    if (from_checkpoint) {
      // The long file's record starts at the checkpoint's stored graph.
      auto stored = flat::find_node_records(file->body, file->change_table()->end(), a);
      ASSERT_TRUE(stored && stored->record);
      DeferredGraph record;
      record.stored = *stored->record;
      record.undecoded.set(true);
      state::decode_stored(record);
      EXPECT_EQ(record.base.kind, GraphBase::Kind::Blob);
    }
    for (const NodeId& node : {a, b, d, e, o, l, never}) {
      auto touches = history::touches_from_cache(repo(), node);
      ASSERT_TRUE(touches.has_value());
      HashSet<Hash> held;
      for (const Hash& h : touches->touching)
        if (touches->table->find(h) < touches->table->size()) held.insert(h);
      EXPECT_EQ(held, read_touching(*touches->table, node)) << node.to_hex();
    }
  }
}

// The path log with the cached file's records of the path's node equals the one that reads every
// change (no cached file to tell it), paths absent from the state included.
TEST_F(CachedTouchesTest, PathLogFromTheRecordsIsThePathLogThatReadsEveryChange) {
  const std::vector<std::string> paths{"moved/b.txt", "moved/e.txt", "moved", "o.bin", "moved/link2", "a.txt",
                                       "nothing"};
  for (const bool from_checkpoint : {false, true}) {
    SCOPED_TRACE(from_checkpoint);
    if (from_checkpoint) {
      auto full = repo::load_state(repo(), {c3}, {.history_only = false, .checkpoint = false});
      ASSERT_TRUE(full.has_value());
      ASSERT_TRUE(repo().store_checkpoint(repo().config.bookmark, *full, {c3}).has_value());
    }
    for (const std::string& path : paths) {
      std::filesystem::remove(repo().state_index_path());
      const std::string read_all = log_of(path);
      write_cache();
      EXPECT_EQ(log_of(path), read_all) << path;
      if (path == "moved/b.txt") {
        EXPECT_EQ(std::count(read_all.begin(), read_all.end(), '\n'), 4);
      }
    }
  }
}

}  // namespace
}  // namespace vek::testing
