#include "core/ops/snapshot/graph_keys.hpp"

namespace vek::snapshot {

bool is_plain_text(const TreeEntry& entry) { return entry.kind == NodeKind::File && !entry.mode.opaque; }

GraphKeyMap scanned_graph_keys(const ScanMap& scanned, const TreeEntries& base_entries, const State& base) {
  GraphKeyMap out;
  for (const auto& [path, entry] : scanned) {
    if (entry.kind != NodeKind::File || entry.clean) continue;
    auto it = base_entries.find(path);
    if (it == base_entries.end() || !is_plain_text(it->second)) continue;
    // Asked last: computing a key may walk the node's pending edits.
    auto key = base.graph_key(it->second.node);
    if (!key) continue;
    out.emplace(path, key->to_hex());
  }
  return out;
}

GraphKeyMap graph_keys(const TreeEntries& entries, const AttributeRules& rules, const State& state) {
  GraphKeyMap out;
  for (const auto& [path, entry] : entries) {
    if (!is_plain_text(entry)) continue;
    if (Attributes::for_path(rules, path).eol != Attributes::Unset) continue;
    auto key = state.graph_key(entry.node);
    if (!key) continue;
    out.emplace(path, key->to_hex());
  }
  return out;
}

}  // namespace vek::snapshot
