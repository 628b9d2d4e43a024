/*
 * Collects the graph keys of a tree's files by path, as a map to hex text or as the compact
 * PathKeys. The whole-commit overloads differ in where their entries come from, but all pass them
 * through commit_key, so one rule decides which files get a key. An entry that fails the rule is
 * left out: a missing path means no key, not an error.
 */
#include "core/ops/snapshot/graph_keys.hpp"

#include <optional>

namespace vek::snapshot {

void PathKeys::reserve(std::size_t entries, std::size_t path_bytes) {
  paths_.reserve(path_bytes);
  ends_.reserve(entries);
  keys_.reserve(entries);
}

// ends_ holds where each path stops, and path(i) starts where the one before it ended. Adding
// "a/b" and then "cd" gives the text "a/bcd" with ends 3 and 5, so path(1) is the two bytes from
// offset 3. The ends are 32 bits wide, so the paths together have to stay below 4 GiB.
void PathKeys::add(std::string_view path, const Hash& key) {
  paths_.append(path);
  ends_.push_back(static_cast<std::uint32_t>(paths_.size()));
  keys_.push_back(key);
}

void PathKeys::clear() {
  paths_ = std::string();
  // clear() on a vector keeps its capacity; assigning a new one lets the old buffer go.
  ends_ = std::vector<std::uint32_t>();
  keys_ = std::vector<Hash>();
}

bool is_plain_text(NodeKind kind, const Mode& mode) { return kind == NodeKind::File && !mode.opaque; }

bool is_plain_text(const TreeEntry& entry) { return is_plain_text(entry.kind, entry.mode); }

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

// The key a whole commit records for the entry, if any.
std::optional<Hash> commit_key(std::string_view path, NodeKind kind, const Mode& mode, const NodeId& node,
                               const AttributeRules& rules, const State& state) {
  if (!is_plain_text(kind, mode)) return std::nullopt;
  if (Attributes::for_path(rules, path).eol != Attributes::Unset) return std::nullopt;
  return state.graph_key(node);
}

std::optional<Hash> commit_key(std::string_view path, const TreeEntry& entry, const AttributeRules& rules,
                               const State& state) {
  return commit_key(path, entry.kind, entry.mode, entry.node, rules, state);
}

}  // namespace

GraphKeyMap graph_keys(const TreeEntries& entries, const AttributeRules& rules, const State& state) {
  GraphKeyMap out;
  for (const auto& [path, entry] : entries)
    if (auto key = commit_key(path, entry, rules, state)) out.emplace(path, key->to_hex());
  return out;
}

namespace {

// The keys of `entries` (in their order) as a compact list.
template <class Item>
PathKeys keys_of(std::span<const Item* const> entries, const AttributeRules& rules, const State& state) {
  PathKeys out;
  std::size_t path_bytes = 0;
  // The sum also counts entries that turn out to have no key, so it is an upper bound and the text
  // does not grow again while keys are added.
  for (const Item* item : entries) path_bytes += path_of(*item).size();
  out.reserve(entries.size(), path_bytes);
  for (const Item* item : entries) {
    const auto& e = entry_of(*item);
    if (auto key = commit_key(path_of(*item), e.kind, e.mode, e.node, rules, state)) out.add(path_of(*item), *key);
  }
  return out;
}

}  // namespace

PathKeys graph_keys(std::span<const TreeEntries::value_type* const> entries, const AttributeRules& rules,
                    const State& state) {
  return keys_of(entries, rules, state);
}

PathKeys graph_keys(std::span<const flat::StoredViewItem* const> entries, const AttributeRules& rules,
                    const State& state) {
  return keys_of(entries, rules, state);
}

std::optional<PathKeys> graph_keys(ByteView view_block, const std::function<bool(const flat::StoredViewItem&)>& picked,
                                   std::size_t count, std::size_t path_bytes, const AttributeRules& rules,
                                   const State& state) {
  PathKeys out;
  // Both numbers only size the buffers: one that is off costs memory or a regrowth, not a wrong
  // key.
  out.reserve(count, path_bytes);
  const bool read = flat::each_stored_view_item(view_block, [&](const flat::StoredViewItem& item) {
    if (!picked(item)) return;
    const auto& e = item.entry;
    if (auto key = commit_key(item.path, e.kind, e.mode, e.node, rules, state)) out.add(item.path, *key);
  });
  // Keys gathered before the block stopped reading are dropped, so no caller gets a partial list.
  if (!read) return std::nullopt;
  return out;
}

}  // namespace vek::snapshot
