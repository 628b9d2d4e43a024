/*
 * Turns a tree problem into a sentence on what happened and, where the working copy holds copies
 * to choose from, one on how to settle it. The constructor indexes the entries of the nodes the
 * problems name; of() then picks the wording by kind, taking paths from that index or, for nodes
 * without an entry, from the graph. The graph and entries are held by reference and the index
 * points into the entries, so both must outlive the object and the entries must not change
 * meanwhile.
 */
#include "core/tree/problem_text.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "core/util/escape.hpp"

namespace vek::tree {

namespace {

constexpr std::string_view kSuffix = ".vek-conflict-";

std::string shown(const std::string& path) { return util::escape_path(path); }

// The copy number of `path` when it is `base` followed by the conflict suffix and a number.
std::optional<unsigned> copy_number(std::string_view path, std::string_view base) {
  if (!path.starts_with(base) || !path.substr(base.size()).starts_with(kSuffix)) return std::nullopt;
  std::string_view digits = path.substr(base.size() + kSuffix.size());
  unsigned n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The number must run to the end of the path: "t.txt.vek-conflict-2" gives 2 for base "t.txt",
  // while "t.txt.vek-conflict-2/x", a missing number or one too large for unsigned gives nothing.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::string mode_words(const Mode& m) {
  if (m.exec && m.opaque) return "executable binary";
  if (m.exec) return "executable";
  if (m.opaque) return "binary";
  return "plain";
}

}  // namespace

std::string ProblemText::line() const { return todo.empty() ? what : what + ": " + todo; }

std::string without_conflict_suffix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t at = path.rfind(kSuffix);
  // A suffix before the last slash belongs to a directory, so "d.vek-conflict-1/t.txt" comes back
  // whole, while "d/t.txt.vek-conflict-1" gives "d/t.txt".
  if (at == std::string::npos || (slash != std::string::npos && at < slash)) return path;
  return path.substr(0, at);
}

ProblemTexts::ProblemTexts(const TreeGraph& graph, const TreeEntries& entries, const std::vector<TreeProblem>& problems)
    : graph_(graph), entries_(entries) {
  if (problems.empty()) return;
  std::unordered_set<NodeId> named;
  for (const TreeProblem& p : problems) {
    // A name clash is told from p.nodes and the other kinds that look up a node from p.node, so
    // both are indexed.
    named.insert(p.node);
    named.insert(p.nodes.begin(), p.nodes.end());
  }
  // One pass over the entries, whatever the number of problems.
  for (const auto& item : entries_)
    if (named.contains(item.second.node)) paths_of_[item.second.node].push_back(&item);
}

std::string ProblemTexts::dir_path(const NodeId& dir) const {
  // The zero id is the top of the tree, where climbs in path_of end too.
  if (dir.is_zero()) return "";
  const auto& dirs = graph_.view().directories;
  if (auto it = dirs.find(dir); it != dirs.end()) return it->second;
  return path_of(dir);
}

// Where the node is, or was: its entry, else the names of its placements climbed up to a
// directory of the tree; removed placements count when a node has no other.
std::string ProblemTexts::path_of(const NodeId& node) const {
  // A node with several entries is shown by the first of them.
  if (auto it = paths_of_.find(node); it != paths_of_.end() && !it->second.empty()) return it->second.front()->first;
  const auto& dirs = graph_.view().directories;
  const TreeTables& t = graph_.tables();
  std::vector<std::string> names;
  std::unordered_set<NodeId> seen;
  std::string prefix;
  // seen ends the climb when placements form a loop: with a inside b and b inside a, the path of a
  // comes out as b, then a.
  for (NodeId u = node; !u.is_zero() && seen.insert(u).second;) {
    if (auto d = dirs.find(u); d != dirs.end()) {
      prefix = d->second;
      break;
    }
    // The first op with a stored placement decides, so a node placed in several directories still
    // gets a single path.
    const Placement* place = nullptr;
    for (const auto* by_node : {&t.alive_placements_by_node, &t.placements_by_node}) {
      auto ops = by_node->find(u);
      if (ops == by_node->end()) continue;
      for (const OpId& op : ops->second.ops())
        if (auto p = t.placements.find(op); p != t.placements.end()) {
          place = &p->second;
          break;
        }
      if (place) break;
    }
    // With no placement the climb ends and the names found so far make the path, which is empty if
    // this is the node itself.
    if (!place) break;
    names.push_back(place->name);
    u = place->parent;
  }
  std::string out = prefix;
  // Names were gathered from the node upwards, so "t.txt" then "sub" under prefix "d" are joined
  // as d, sub, t.txt.
  for (auto it = names.rbegin(); it != names.rend(); ++it) out = join(out, *it);
  return out;
}

std::string ProblemTexts::noun(const NodeId& node) const {
  // A node of unknown kind is called a file.
  return graph_.kind_of(node) == NodeKind::Dir ? "directory" : "file";
}

ProblemText ProblemTexts::name_clash(const TreeProblem& p) const {
  // Kept unescaped, since copy_number compares it with raw entry paths; shown() is applied only as
  // the text is built.
  const std::string path = join(dir_path(p.parent), p.name);
  std::vector<std::pair<unsigned, std::string>> copies;
  for (const NodeId& n : p.nodes)
    if (auto it = paths_of_.find(n); it != paths_of_.end())
      for (const EntryItem* e : it->second)
        if (auto number = copy_number(e->first, path)) copies.emplace_back(*number, e->first);
  // Ordered by number first, so copy 10 follows copy 2, which path order would reverse.
  std::sort(copies.begin(), copies.end());
  ProblemText out;
  out.what = shown(path) + " was added on " + (p.nodes.size() == 2 ? "both sides" : std::to_string(p.nodes.size()) + " sides");
  if (copies.size() < 2) return out;
  out.todo = "keep one of " + shown(copies.front().second);
  // Later copies are cut to their numbers: copies 1 and 2 of t.txt read "t.txt.vek-conflict-1 /
  // -2".
  for (std::size_t i = 1; i < copies.size(); ++i) out.todo += " / -" + std::to_string(copies[i].first);
  out.todo += " as " + shown(path) + " (or merge them), then commit";
  return out;
}

ProblemText ProblemTexts::moved_apart(const TreeProblem& p) const {
  std::vector<std::string> copies, names;
  if (auto it = paths_of_.find(p.node); it != paths_of_.end())
    for (const EntryItem* e : it->second) {
      copies.push_back(shown(e->first));
      // names[i] is the path copies[i] would have without its suffix; the advice below relies on
      // the two lists staying in step.
      names.push_back(shown(without_conflict_suffix(e->first)));
    }
  const std::string thing = noun(p.node);
  ProblemText out;
  if (copies.empty()) {
    out.what = "a " + thing + " was moved to a different place on each side";
    return out;
  }
  // A single entry leaves no second copy to remove, so only the fact is told.
  if (copies.size() == 1) {
    out.what = names.front() + " is one " + thing + " also moved elsewhere on another side";
    return out;
  }
  out.what = listed(names) + " are one " + thing + ", moved to a different place on each side";
  // Each copy has its own target name, so with two of them both renames are spelled out; more are
  // listed and share one instruction.
  if (copies.size() == 2) {
    out.todo = "rename " + copies[0] + " to " + names[0] + " or " + copies[1] + " to " + names[1] +
               " and remove the other, then commit";
    return out;
  }
  out.todo = "keep one of ";
  for (std::size_t i = 0; i < copies.size(); ++i) out.todo += (i ? " / " : "") + copies[i];
  out.todo += " under its name without the conflict suffix and remove the others, then commit";
  return out;
}

ProblemText ProblemTexts::orphan(const TreeProblem& p) const {
  const std::string path = shown(path_of(p.node)), parent = shown(path_of(p.parent));
  // A parent of unknown kind counts as a directory, so it is not reported as a file.
  const bool under_file = graph_.kind_of(p.parent).value_or(NodeKind::Dir) != NodeKind::Dir;
  if (under_file) return {path + " is placed under " + parent + ", a file on another side, so it is not in the working copy", ""};
  // No placements means the parent was removed; otherwise it still has a place, but one outside
  // the tree.
  if (graph_.placements_of(p.parent).empty())
    return {path + " lost its directory " + parent + " (removed on another side), so it is not in the working copy", ""};
  return {path + " is inside " + parent + ", which another side moved out of the tree, so it is not in the working copy",
          ""};
}

ProblemText ProblemTexts::mode_conflict(const TreeProblem& p) const {
  std::string modes;
  // Modes keep the order of p.modes, as in "executable / plain".
  for (std::size_t i = 0; i < p.modes.size(); ++i) modes += (i ? " / " : "") + mode_words(p.modes[i]);
  return {shown(path_of(p.node)) + " has a different mode on each side (" + modes + ")", ""};
}

ProblemText ProblemTexts::of(const TreeProblem& p) const {
  using K = TreeProblem::Kind;
  // There is no default case, so compilers that check switches can point out a kind without a
  // text; a value outside the enum falls through to an empty one.
  switch (p.kind) {
    case K::Name: return name_clash(p);
    case K::MultiPlacement: return moved_apart(p);
    case K::Orphan: return orphan(p);
    case K::Cycle:
      return {shown(path_of(p.node)) + " was moved inside itself on different sides, so it is not in the working copy",
              ""};
    case K::Mode: return mode_conflict(p);
    case K::Reserved:
      return {shown(join(dir_path(p.parent), p.name)) +
                  " has a name vek keeps for itself, so it is not written to the working copy",
              ""};
  }
  return {};
}

}  // namespace vek::tree
