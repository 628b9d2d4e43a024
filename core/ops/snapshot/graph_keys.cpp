#include "core/ops/snapshot/graph_keys.hpp"

namespace vek::snapshot {

bool is_plain_text(const TreeEntry& entry) { return entry.kind == NodeKind::File && !entry.mode.opaque; }

GraphKeyMap scanned_graph_keys(const ScanMap& scanned, const TreeEntries& base_entries, const State& base) {
  GraphKeyMap out;
  for (const auto& [path, entry] : scanned) {
    if (entry.kind != NodeKind::File || entry.clean) continue;
    auto it = base_entries.find(std::string(path));
    if (it == base_entries.end() || !is_plain_text(it->second)) continue;
    // Asked last: computing a key may walk the node's pending edits.
    auto key = base.graph_key(it->second.node);
    if (!key) continue;
    out.emplace(path, key->to_hex());
  }
  return out;
}

namespace {

void add_graph_key(GraphKeyMap& out, const std::string& path, const TreeEntry& entry, const AttributeRules& rules,
                   const State& state) {
  if (!is_plain_text(entry)) return;
  if (Attributes::for_path(rules, path).eol != Attributes::Unset) return;
  auto key = state.graph_key(entry.node);
  if (!key) return;
  out.emplace(path, key->to_hex());
}

}  // namespace

GraphKeyMap graph_keys(const TreeEntries& entries, const AttributeRules& rules, const State& state) {
  GraphKeyMap out;
  for (const auto& [path, entry] : entries) add_graph_key(out, path, entry, rules, state);
  return out;
}

GraphKeyMap graph_keys(std::span<const TreeEntries::value_type* const> entries, const AttributeRules& rules,
                       const State& state) {
  GraphKeyMap out;
  out.reserve(entries.size());
  for (const auto* item : entries) add_graph_key(out, item->first, item->second, rules, state);
  return out;
}

}  // namespace vek::snapshot
