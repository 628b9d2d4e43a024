/*
 * Builds and prints tree problem records, and supplies the mode order, path and name helpers that
 * go with the flattened view. Each factory starts from a default record and fills just the fields
 * its kind uses; debug() switches on that same kind to choose what to print, so the two must
 * change together. The functions share no state, but the index by node borrows from the map it is
 * given.
 */
#include "core/tree/tree_view.hpp"

#include <tuple>

namespace vek {

// The tie compares opaque only when exec is equal: exec=false, opaque=true sorts before exec=true,
// opaque=false.
bool mode_less(const Mode& a, const Mode& b) { return std::tie(a.exec, a.opaque) < std::tie(b.exec, b.opaque); }

// The node list is stored as given, neither sorted nor checked, so the caller must pass it
// ascending; equality compares it element by element.
TreeProblem TreeProblem::name_clash(NodeId parent, std::string name, std::vector<NodeId> nodes) {
  TreeProblem p;
  p.kind = Kind::Name;
  p.parent = parent;
  p.name = std::move(name);
  p.nodes = std::move(nodes);
  return p;
}

TreeProblem TreeProblem::multi_placement(NodeId node, std::vector<OpId> placements) {
  TreeProblem p;
  p.kind = Kind::MultiPlacement;
  p.node = node;
  p.placements = std::move(placements);
  return p;
}

TreeProblem TreeProblem::orphan(NodeId node, NodeId parent) {
  TreeProblem p;
  p.kind = Kind::Orphan;
  p.node = node;
  p.parent = parent;
  return p;
}

TreeProblem TreeProblem::cycle(NodeId node) {
  TreeProblem p;
  p.kind = Kind::Cycle;
  p.node = node;
  return p;
}

TreeProblem TreeProblem::mode_conflict(NodeId node, std::vector<Mode> modes) {
  TreeProblem p;
  p.kind = Kind::Mode;
  p.node = node;
  p.modes = std::move(modes);
  return p;
}

TreeProblem TreeProblem::reserved(NodeId node, NodeId parent, std::string name) {
  TreeProblem p;
  p.kind = Kind::Reserved;
  p.node = node;
  p.parent = parent;
  p.name = std::move(name);
  return p;
}

std::string TreeProblem::debug() const {
  auto list = [](const auto& items, auto show) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + show(items[i]);
    return s + "]";
  };
  auto node_s = [](const NodeId& n) { return vek::debug(n); };
  switch (kind) {
    case Kind::Name:
      return "Name { parent: " + node_s(parent) + ", name: \"" + name + "\", nodes: " + list(nodes, node_s) + " }";
    case Kind::MultiPlacement:
      return "MultiPlacement { node: " + node_s(node) + ", placements: " +
             list(placements, [](const OpId& o) { return o.change.fmt_short() + "/" + std::to_string(o.index); }) +
             " }";
    case Kind::Orphan: return "Orphan { node: " + node_s(node) + ", parent: " + node_s(parent) + " }";
    case Kind::Cycle: return "Cycle { node: " + node_s(node) + " }";
    case Kind::Mode:
      return "Mode { node: " + node_s(node) + ", modes: " + list(modes, [](const Mode& m) { return m.debug(); }) + " }";
    case Kind::Reserved:
      return "Reserved { node: " + node_s(node) + ", parent: " + node_s(parent) + ", name: \"" + name + "\" }";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "";
}

namespace tree {

std::string join(std::string_view parent_path, std::string_view name) {
  // Without this case a top-level name would gain a leading slash: "" and "a" give "a", while "a"
  // and "b" give "a/b".
  if (parent_path.empty()) return std::string(name);
  std::string out;
  out.reserve(parent_path.size() + 1 + name.size());
  out.append(parent_path).push_back('/');
  out.append(name);
  return out;
}

bool is_reserved_name(std::string_view name) {
  // Letter case is ignored: on a case-insensitive file system ".GIT" is ".git".
  auto same = [&](std::string_view reserved) {
    // Equal lengths keep reserved[i] in range below and let longer names such as ".gitignore"
    // through.
    if (name.size() != reserved.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      // Only ASCII capitals are folded, so the reserved spellings passed in must be lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != reserved[i]) return false;
    }
    return true;
  };
  return same(".vek") || same(".git");
}

std::unordered_map<NodeId, const EntryItem*> entries_by_node(const TreeEntries& entries) {
  std::unordered_map<NodeId, const EntryItem*> out;
  out.reserve(entries.size());
  // The map iterates in ascending path order, so a later path overwrites an earlier one: a node at
  // "a" and "b/c" ends up at "b/c". The pointers refer to the map's own elements and dangle once
  // those are erased or the map is destroyed.
  for (const auto& item : entries) out.insert_or_assign(item.second.node, &item);
  return out;
}

}  // namespace tree
}  // namespace vek
