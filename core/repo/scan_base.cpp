/*
 * Derives from a base state's tree the two things a scan compares with: the tracked paths, with a
 * content hash for entries that are not plain text, and a graph-key lookup that answers only for
 * plain text.
 */
#include "core/repo/scan_base.hpp"

namespace vek::repo {

namespace {

bool is_plain_text(const TreeEntry& e) { return e.kind == NodeKind::File && !e.mode.opaque; }

}  // namespace

TrackedMap tracked_paths(const TreeEntries& entries, const State& base) {
  TrackedMap out;
  for (const auto& [path, e] : entries) {
    TrackedEntry t{e.kind, std::nullopt};
    if (!is_plain_text(e)) {
      auto versions = base.binary_versions(e.node);  // sorted: the first is the smallest
      if (!versions.empty()) t.content_hash = versions.front();
    }
    out.emplace_hint(out.end(), path, std::move(t));
  }
  return out;
}

// The returned function shares ownership of the entries but holds `base` by reference, so the
// state must outlive it.
GraphKeySource graph_key_source(std::shared_ptr<const TreeEntries> entries, const State& base) {
  return [entries = std::move(entries), &base](std::string_view path) -> std::optional<std::string> {
    auto it = entries->find(std::string(path));
    if (it == entries->end() || !is_plain_text(it->second)) return std::nullopt;
    auto key = base.graph_key(it->second.node);
    if (!key) return std::nullopt;
    return key->to_hex();
  };
}

}  // namespace vek::repo
