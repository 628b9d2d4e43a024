// Dependencies of a new change, and the text tests of the snapshot.
#include <gtest/gtest.h>

#include "core/ops/snapshot/dependencies.hpp"
#include "core/ops/snapshot/text_checks.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
// A default NodeId is the root directory, so what is created under it has a top-level path such as
// "f".
const NodeId kRoot{};

// c1 makes the directory d (node 4) and an empty file f (node 1); c2 writes "a\nb\n" into f;
// c3 puts "z\n" after c2's last line.
State three_changes() {
  State s = State::new_full();
  s.apply_change(change(1), mk_change({}, {mk_dir(node(4), kRoot, "d"), mk_file(node(1), kRoot, "f")}));
  s.apply_change(change(2), mk_change({change(1)}, {}, {insert_at_start(node(1), "a\nb\n")}));
  // Lines are counted from 0 within the change that inserted them, so at(change(2), 1) is "b\n"
  // and f now reads a, b, z.
  s.apply_change(change(3), mk_change({change(2)}, {},
                                      {Edit::insert(node(1), Vertex::at(change(2), 1), Vertex::end(), text("z\n"))}));
  return s;
}

std::vector<Hash> deps(const Change& c, const State& s) { return snapshot::dependencies_of(c, s); }

// Edits of f and new files against three_changes(): the changes each one depends on.
TEST(SnapshotDeps, TableOfEditsAndTheirDependencies) {
  struct Case {
    std::string name;
    Change c;
    std::vector<Hash> deps;
  };
  // c1 is in each row because it made f or, for the new file, its parent d; nodes 20 and 21 come
  // from the change itself and add nothing. The first delete covers only c2's two lines, yet c3
  // joins because its z follows b. The last range starts at b and runs far past c2's two lines,
  // and must still end in the same three changes.
  const std::vector<Case> cases = {
      {"an insert between two lines",
       mk_change({}, {}, {Edit::insert(node(1), Vertex::at(change(2), 0), Vertex::at(change(2), 1), text("q\n"))}),
       {change(1), change(2)}},
      {"a new file in a new directory",
       mk_change({}, {mk_dir(node(20), node(4), "e"), mk_file(node(21), node(20), "x")},
                 {insert_at_start(node(21), "x\n")}),
       {change(1)}},
      {"a delete also depends on the lines after it",
       mk_change({}, {}, {Edit::remove(node(1), {AtomRange{change(2), 0, 2}})}),
       {change(1), change(2), change(3)}},
      {"a huge range walks the graph",
       mk_change({}, {}, {Edit::remove(node(1), {AtomRange{change(2), 1, 0xffffffffu}})}),
       {change(1), change(2), change(3)}},
  };
  const State s = three_changes();
  // Whole vectors are compared, so the order of the dependencies and any repeats count too.
  for (const auto& c : cases) EXPECT_EQ(deps(c.c, s), c.deps) << c.name;
}

TEST(SnapshotDeps, DeleteWithoutTheGraphBuiltTakesTheRangeAndTheNode) {
  State s = three_changes();
  Change c = mk_change({}, {}, {Edit::remove(node(1), {AtomRange{change(2), 0, 2}})});
  // The map is optional and must exist before an entry can go in. With f listed as deferred, the
  // same delete as in the table no longer yields c3, since the lines after the range are not
  // looked up: c2 comes from the range and c1 from the node.
  s.deferred.emplace();
  s.deferred->emplace(node(1), std::make_shared<DeferredGraph>());
  EXPECT_EQ(deps(c, s), (std::vector<Hash>{change(1), change(2)}));
}

TEST(SnapshotDeps, TreeOpsAndReplacements) {
  State s = three_changes();
  s.apply_change(change(5), mk_change({}, {mk_file(node(6), kRoot, "b.bin", Mode{false, true})},
                                      {Edit::replace(node(6), std::nullopt, change(0x50))}));
  s.apply_change(change(6), mk_change({change(5)}, {}, {Edit::replace(node(6), change(0x50), change(0x60))}));
  // Holding the entries here keeps the reference f below valid while its placement and mode ids
  // are read.
  auto entries = s.tree_entries().second;
  const auto& f = entries->at("f");
  Change c = mk_change({}, {TreeOp::move(node(1), f.placement, node(4), "g"), TreeOp::set_mode(node(1), *f.mode_op, Mode{true, false})},
                       {Edit::replace(node(6), change(0x60), change(0x70))});
  // The placement and mode come from c1; the current content of b.bin from c6; b.bin itself from c5.
  EXPECT_EQ(deps(c, s), (std::vector<Hash>{change(1), change(5), change(6)}));

  // References to the change itself are never dependencies.
  Change own = mk_change({}, {TreeOp::remove(node(1), OpId{Hash{}, 0})},
                         {Edit::insert(node(1), Vertex::at(Hash{}, 0), Vertex::end(), text("x\n"))});
  // Only c1 is left, as the creator of node 1, which both the remove and the insert name.
  EXPECT_EQ(deps(own, s), std::vector<Hash>{change(1)});
}

// The scores fit shared lines over the larger line count, in percent rounded down: two of three
// give 66, one of two gives 50 in either direction. A missing final newline makes a different
// line, so "abc" scores 0, and two empty texts count as equal.
TEST(SnapshotText, Similarity) {
  struct Case {
    std::string old_text, new_text;
    std::uint32_t score;
  };
  const Case cases[] = {
      {"a\nb\nc\n", "a\nb\nc\n", 100}, {"", "", 100},           {"", "x\n", 0},         {"x\n", "", 0},
      {"a\nb\nc\n", "a\nb\nx\n", 66},  {"a\na\n", "a\n", 50},   {"a\n", "a\na\n", 50},  {"abc", "abc\n", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(snapshot::similarity(as_bytes(c.old_text), as_bytes(c.new_text)), c.score) << c.old_text << "|" << c.new_text;
}

TEST(SnapshotText, ConflictMarkers) {
  // A marker must begin a line, though not necessarily the first, and carry the full "vek
  // conflict" label; more text may follow and the newline may be absent. Git's own "<<<<<<< HEAD"
  // therefore does not count.
  const std::pair<std::string, bool> cases[] = {
      {"x\n<<<<<<< vek conflict 1 of 2\n", true},
      {"======= vek conflict\n", true},
      {">>>>>>> vek conflict", true},
      {"<<<<<<< HEAD\n", false},
      {"<<<<<<< vek conflic\n", false},
      {"  <<<<<<< vek conflict\n", false},
      {"", false},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(snapshot::has_conflict_markers(as_bytes(t)), want) << t;
}

}  // namespace
}  // namespace vek
