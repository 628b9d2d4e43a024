#include "core/ops/checkout/conflict_report.hpp"

#include "core/portable/json.hpp"
#include "core/state/state.hpp"
#include "core/util/escape.hpp"

namespace vek::checkout {

namespace {

using portable::json_quote;

std::string_view problem_kind(TreeProblem::Kind k) {
  switch (k) {
    case TreeProblem::Kind::Name: return "name";
    case TreeProblem::Kind::MultiPlacement: return "multi-placement";
    case TreeProblem::Kind::Orphan: return "orphan";
    case TreeProblem::Kind::Cycle: return "cycle";
    case TreeProblem::Kind::Mode: return "mode";
    case TreeProblem::Kind::Reserved: return "reserved";
  }
  return "unknown";
}

std::string change_item(const State& base, const Hash& h) {
  const ChangeMeta* meta = base.change(h);
  return portable::json_state_change(h, meta ? std::optional<ChangeId>(meta->change_id) : std::nullopt);
}

std::string resolved_value(std::span<const hooks::PathStatus> paths, std::string_view path) {
  for (const auto& p : paths) {
    if (p.path != path) continue;
    if (p.status == "Resolved") return "true";
    if (p.status == "ConflictEdited") return "\"markers\"";
    return "false";
  }
  return "false";
}

std::string file_object(const ConflictReportInput& in, const std::string& path, const MaterializedFile& f,
                        std::string_view kind) {
  std::vector<Hash> changes;
  if (kind == "text") {
    changes = in.base->file_diff_base(f.node).conflict_changes;
  } else {
    changes = in.base->replaced_versions(f.node, f.content.versions);
  }
  std::string out = "{\"kind\":" + json_quote(kind) + ",\"path\":" + json_quote(path) +
                    ",\"node\":" + portable::json_id16(f.node.bytes) + ",\"changes\":" +
                    portable::json_array(changes, [&](const Hash& h) { return change_item(*in.base, h); }) +
                    ",\"resolved\":" + resolved_value(in.paths, path) + "}";
  return out;
}

using ByNode = std::unordered_map<NodeId, const TreeEntry*>;

// The path a tree conflict is about: the clashing name in its directory, or where the entry is.
std::optional<std::string> problem_path(const TreeProblem& p, const ByNode& by_node) {
  if (p.kind == TreeProblem::Kind::Name || p.kind == TreeProblem::Kind::Reserved) {
    auto parent = p.parent.is_zero() ? by_node.end() : by_node.find(p.parent);
    return parent == by_node.end() ? p.name : parent->second->path + "/" + p.name;
  }
  if (auto it = by_node.find(p.node); it != by_node.end()) return it->second->path;
  return std::nullopt;
}

std::string problem_object(const TreeProblem& p, const ByNode& by_node) {
  const std::vector<NodeId> nodes = p.kind == TreeProblem::Kind::Name ? p.nodes : std::vector<NodeId>{p.node};
  const std::optional<std::string> path = problem_path(p, by_node);
  std::string out = "{\"kind\":" + json_quote(problem_kind(p.kind)) + ",\"nodes\":" +
                    portable::json_array(nodes, [](const NodeId& n) { return portable::json_id16(n.bytes); });
  if (path) out += ",\"path\":" + json_quote(*path);
  out += "}";
  return out;
}

std::string problem_words(const TreeProblem& p, const ByNode& by_node) {
  const std::optional<std::string> path = problem_path(p, by_node);
  std::string out = path ? util::escape_path(*path) : std::string("an entry outside the tree");
  switch (p.kind) {
    case TreeProblem::Kind::Name:
      return out + ": " + std::to_string(p.nodes.size()) + " entries have this name";
    case TreeProblem::Kind::Reserved: return out + ": the repository uses this name itself; not written";
    case TreeProblem::Kind::MultiPlacement:
      return out + ": moved to " + std::to_string(p.placements.size()) + " places at once";
    case TreeProblem::Kind::Orphan: return out + ": its directory was deleted";
    case TreeProblem::Kind::Cycle: return out + ": moved inside itself";
    case TreeProblem::Kind::Mode: return out + ": given different modes (executable or not)";
  }
  return out;
}

}  // namespace

std::vector<std::string> tree_problem_lines(const MaterializedState& rendered) {
  std::vector<std::string> out;
  if (rendered.problems.empty()) return out;
  static const TreeEntries kNone;
  const auto by_node = tree::entries_by_node(rendered.entries ? *rendered.entries : kNone);
  for (const auto& p : rendered.problems) out.push_back(problem_words(p, by_node));
  return out;
}

std::optional<std::string_view> file_conflict_kind(const MaterializedFile& f) {
  if (f.kind == NodeKind::Dir || !f.is_conflicted()) return std::nullopt;
  return f.content.kind == MaterializedContent::Kind::Versions ? "replace" : "text";
}

std::string conflict_report(const ConflictReportInput& in) {
  const MaterializedState& r = *in.rendered;
  std::string paths = portable::json_array(
      in.paths, [](const hooks::PathStatus& p) { return portable::json_path_change(p.path, p.status); });

  std::vector<std::string> conflicts;
  for (const auto& [path, f] : r.files) {
    auto kind = file_conflict_kind(f);
    if (kind) conflicts.push_back(file_object(in, path, f, *kind));
  }
  if (!r.problems.empty()) {
    static const TreeEntries kNone;
    auto by_node = tree::entries_by_node(r.entries ? *r.entries : kNone);
    for (const auto& p : r.problems) conflicts.push_back(problem_object(p, by_node));
  }

  return "{\"bookmark\":" + json_quote(in.bookmark) + ",\"working_copy\":" + portable::json_id16(in.working_copy.bytes) +
         ",\"heads\":" + std::to_string(in.heads) + ",\"clean\":" + (in.paths.empty() ? "true" : "false") +
         ",\"conflicted\":" + (State::has_conflicts(r) ? "true" : "false") + ",\"paths\":" + paths +
         ",\"conflicts\":" + portable::json_array(std::span<const std::string>(conflicts)) + "}";
}

}  // namespace vek::checkout
