#pragma once
// Graph keys of a state's plain text files, by path: what lets a later scan take a file as
// unchanged without reading it, when its size and time still match the manifest and the key
// recorded there equals the key the base state gives now.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/flat/tree_section.hpp"
#include "core/worktree/attributes.hpp"
#include "core/worktree/scan.hpp"
#include "core/state/state.hpp"
#include "core/tree/tree_view.hpp"

namespace vek::snapshot {

// Path -> graph key as 64 lowercase hex digits.
using GraphKeyMap = std::unordered_map<std::string, std::string>;

// Path -> graph key for the files a commit touched, held as one text of the paths and the keys'
// bytes: a first commit names every file, and a map of two strings an entry held about 200 bytes
// each while the commit's state was still in memory.
class PathKeys {
 public:
  void reserve(std::size_t entries, std::size_t path_bytes);
  void add(std::string_view path, const Hash& key);
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  void clear();
  std::string_view path(std::size_t i) const {
    const std::uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(paths_).substr(from, ends_[i] - from);
  }
  const Hash& key(std::size_t i) const { return keys_[i]; }

 private:
  std::string paths_;
  std::vector<std::uint32_t> ends_;
  std::vector<Hash> keys_;
};

// A tree entry whose content is a line graph: a file without the opaque bit.
bool is_plain_text(const TreeEntry& entry);
bool is_plain_text(NodeKind kind, const Mode& mode);

// An entry of the tree view or of a stored flattened tree read in place: its path and the entry
// (kind, mode and node alike in both).
inline std::string_view path_of(const TreeEntries::value_type& item) { return item.first; }
inline std::string_view path_of(const flat::StoredViewItem& item) { return item.path; }
inline const TreeEntry& entry_of(const TreeEntries::value_type& item) { return item.second; }
inline const flat::StoredViewEntry& entry_of(const flat::StoredViewItem& item) { return item.entry; }

// For the snapshot: the scanned files that the scan read (not taken as unchanged by their
// key) and that the base holds as plain text files with a key. Call it before any of the
// base's file graphs is loaded: a loaded graph has no key.
GraphKeyMap scanned_graph_keys(const ScanMap& scanned, const TreeEntries& base_entries, const State& base);

// For a whole commit: every plain text file of the state whose attributes leave the end of
// line unset and whose graph the state has not loaded.
GraphKeyMap graph_keys(const TreeEntries& entries, const AttributeRules& rules, const State& state);
// The same for some entries of a tree view, named in place (a first commit picks every file:
// a copy of their entries would hold the tree view twice).
PathKeys graph_keys(std::span<const TreeEntries::value_type* const> entries, const AttributeRules& rules,
                       const State& state);
// The same for entries of a stored flattened tree, read in place.
PathKeys graph_keys(std::span<const flat::StoredViewItem* const> entries, const AttributeRules& rules,
                    const State& state);
// The same for the entries of a stored view block that `picked` takes, each read where it lies
// as the block is passed over (`count` of them, their paths `path_bytes` long): no list of the
// entries stands beside the keys. The block reads as flat::stored_view_items takes it (checked
// by the caller); else none.
std::optional<PathKeys> graph_keys(ByteView view_block, const std::function<bool(const flat::StoredViewItem&)>& picked,
                                   std::size_t count, std::size_t path_bytes, const AttributeRules& rules,
                                   const State& state);

}  // namespace vek::snapshot
