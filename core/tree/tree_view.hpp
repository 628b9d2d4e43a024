#pragma once
// The flattened tree: path-sorted entries and the problems that keep the graph from being a
// plain tree.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ids/ids.hpp"
#include "core/tree/entry_arena.hpp"
#include "core/objects/types.hpp"

namespace vek {

// An entry's path is its key in the map that holds it, and nowhere else: a large tree's view
// would otherwise hold every path twice.
struct TreeEntry {
  NodeId node{};
  NodeKind kind = NodeKind::File;
  Mode mode{};
  std::optional<OpId> mode_op;
  OpId placement{};
  bool operator==(const TreeEntry&) const = default;
};

// Ordered by the path's bytes (std::string compares its chars as unsigned). A view read from a
// state index keeps its nodes in one arena; every other map, and every copy, uses the heap.
using TreeEntries = std::map<std::string, TreeEntry, std::less<std::string>,
                             tree::ArenaAllocator<std::pair<const std::string, TreeEntry>>>;

struct TreeProblem {
  enum class Kind : std::uint8_t {
    Name,            // parent, name, nodes (two or more, ascending)
    MultiPlacement,  // node, placements (ascending)
    Orphan,          // node, parent
    Cycle,           // node
    Mode,            // node, modes (distinct, ascending)
    Reserved,        // node, parent, name: a name the repository itself uses, never written
  };
  Kind kind = Kind::Name;
  NodeId node{};
  NodeId parent{};
  std::string name;
  std::vector<NodeId> nodes;
  std::vector<OpId> placements;
  std::vector<Mode> modes;

  static TreeProblem name_clash(NodeId parent, std::string name, std::vector<NodeId> nodes);
  static TreeProblem multi_placement(NodeId node, std::vector<OpId> placements);
  static TreeProblem orphan(NodeId node, NodeId parent);
  static TreeProblem cycle(NodeId node);
  static TreeProblem mode_conflict(NodeId node, std::vector<Mode> modes);
  static TreeProblem reserved(NodeId node, NodeId parent, std::string name);

  std::string debug() const;
  bool operator==(const TreeProblem&) const = default;
};

struct TreeView {
  std::vector<TreeProblem> problems;
  // Shared with callers; whoever changes it first copies it when another holder exists.
  std::shared_ptr<TreeEntries> entries = std::make_shared<TreeEntries>();
  // Each directory's path (the last one when it has several); the root maps to "".
  std::unordered_map<NodeId, std::string> directories;
};

// exec first, then opaque; false before true.
bool mode_less(const Mode& a, const Mode& b);

namespace tree {

// Whether an entry of a stored view (its path and kind) is wanted.
using EntryFilter = std::function<bool(std::string_view path, NodeKind kind)>;

// The name alone under the root, else parent "/" name.
std::string join(std::string_view parent_path, std::string_view name);

// Path components the repository keeps for itself (".vek", ".git", in any letter case).
bool is_reserved_name(std::string_view name);

// Node -> its entry with its path; a node with several entries maps to the one whose path
// sorts last.
using EntryItem = TreeEntries::value_type;
std::unordered_map<NodeId, const EntryItem*> entries_by_node(const TreeEntries& entries);

}  // namespace tree
}  // namespace vek
