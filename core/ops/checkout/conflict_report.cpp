/*
 * Builds a JSON object describing a workspace's conflicts by joining strings, without changing its
 * input. conflict_report goes through the rendered files, lets file_conflict_kind pick out the
 * conflicted ones, and puts an object for each into one array, followed by the tree problems. The
 * rendered state must always be set, and the base state whenever a file is conflicted, since both
 * are dereferenced unchecked.
 */
#include "core/ops/checkout/conflict_report.hpp"

#include "core/portable/json.hpp"
#include "core/state/state.hpp"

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
  // Reached only by a value outside the cases above; the switch has no default, so compiler
  // warnings can point out a kind added later.
  return "unknown";
}

// A hash the base has no metadata for is still listed, just without a change id.
std::string change_item(const State& base, const Hash& h) {
  const ChangeMeta* meta = base.change(h);
  return portable::json_state_change(h, meta ? std::optional<ChangeId>(meta->change_id) : std::nullopt);
}

// Returns JSON text to be pasted in as is: a bare true or false, or the quoted string "markers".
// The first entry for the path decides, and a path with no entry counts as unresolved.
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
  // Any kind other than "text" is treated as a replace conflict, so pass only what
  // file_conflict_kind returned.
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

std::string problem_object(const TreeProblem& p, const std::unordered_map<NodeId, const tree::EntryItem*>& by_node) {
  std::vector<NodeId> nodes;
  std::optional<std::string> path;
  if (p.kind == TreeProblem::Kind::Name || p.kind == TreeProblem::Kind::Reserved) {
    nodes = p.kind == TreeProblem::Kind::Name ? p.nodes : std::vector<NodeId>{p.node};
    // With the parent at "src" and the name "a.txt" the path is "src/a.txt"; a zero or unknown
    // parent leaves the bare "a.txt".
    auto parent = p.parent.is_zero() ? by_node.end() : by_node.find(p.parent);
    path = parent == by_node.end() ? p.name : parent->second->first + "/" + p.name;
  } else {
    nodes = {p.node};
    // A node without an entry has no path, and the key is then omitted.
    if (auto it = by_node.find(p.node); it != by_node.end()) path = it->second->first;
  }
  std::string out = "{\"kind\":" + json_quote(problem_kind(p.kind)) + ",\"nodes\":" +
                    portable::json_array(nodes, [](const NodeId& n) { return portable::json_id16(n.bytes); });
  if (path) out += ",\"path\":" + json_quote(*path);
  out += "}";
  return out;
}

}  // namespace

std::optional<std::string_view> file_conflict_kind(const MaterializedFile& f) {
  // Directories are skipped here; their trouble is reported through the tree problems.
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
    // The map points into the entries, so they must outlive it; kNone is static for that reason
    // too.
    auto by_node = tree::entries_by_node(r.entries ? *r.entries : kNone);
    for (const auto& p : r.problems) conflicts.push_back(problem_object(p, by_node));
  }

  // "clean" depends on the listed paths and "conflicted" on the rendered state, so both can be
  // true at once.
  return "{\"bookmark\":" + json_quote(in.bookmark) + ",\"working_copy\":" + portable::json_id16(in.working_copy.bytes) +
         ",\"heads\":" + std::to_string(in.heads) + ",\"clean\":" + (in.paths.empty() ? "true" : "false") +
         ",\"conflicted\":" + (State::has_conflicts(r) ? "true" : "false") + ",\"paths\":" + paths +
         ",\"conflicts\":" + portable::json_array(std::span<const std::string>(conflicts)) + "}";
}

}  // namespace vek::checkout
