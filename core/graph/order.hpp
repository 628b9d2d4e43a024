#pragma once
// Ordering a file graph into sections: settled runs of lines, conflicts between concurrent
// sides, and delete/edit conflicts.
#include <span>
#include <vector>

#include "core/graph/file_graph.hpp"

namespace vek {

struct Section {
  enum class Kind : std::uint8_t { Run, Conflict, DeleteConflict };
  Kind kind = Kind::Run;
  std::vector<AtomId> run;                       // Run: the lines in file order
  std::vector<std::vector<AtomId>> sides;        // Conflict: two or more non-empty sides
  std::vector<AtomId> deleted;                   // DeleteConflict: needed deleted lines
  std::vector<AtomId> other;                     // DeleteConflict: the lines one change put after them

  static Section make_run(std::vector<AtomId> atoms) { return {Kind::Run, std::move(atoms), {}, {}, {}}; }
  static Section make_conflict(std::vector<std::vector<AtomId>> s) { return {Kind::Conflict, {}, std::move(s), {}, {}}; }
  static Section make_delete_conflict(std::vector<AtomId> d, std::vector<AtomId> o) {
    return {Kind::DeleteConflict, {}, {}, std::move(d), std::move(o)};
  }
  bool is_run() const { return kind == Kind::Run; }
  bool operator==(const Section&) const = default;
};

// How ordering compares changes: descends_from(a, b) is true when a is b or a depends on b,
// directly or transitively.
class AncestryOracle {
 public:
  virtual ~AncestryOracle() = default;
  virtual bool descends_from(const Hash& a, const Hash& b) const = 0;
};

namespace graph {

enum class OrderPath : std::uint8_t { KeptOrder, Chain, SingleOrder, General };

// Tries the kept order, the chain, the single order and then the general ordering. May store
// or clear the graph's kept order. `path`, when given, receives the path that answered.
std::vector<Section> order(const FileGraph& g, const AncestryOracle& oracle, OrderPath* path = nullptr);

// The general ordering with conflict sections; reads the graph only.
std::vector<Section> order_general(const FileGraph& g, const AncestryOracle& oracle);

// The delete-conflict test: a change unaware of the deletion put an alive line right after
// the deleted atom.
bool has_concurrent_successor(const FileGraph& g, const AtomId& id, const Atom& atom, const AncestryOracle& oracle);

// Runs, then every side of conflicts in order, then only the `other` lines of delete conflicts.
std::vector<AtomId> flatten_order(std::span<const Section> sections);

}  // namespace graph
}  // namespace vek
