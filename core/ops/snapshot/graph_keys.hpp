#pragma once
// Graph keys of a state's plain text files, by path: what lets a later scan take a file as
// unchanged without reading it, when its size and time still match the manifest and the key
// recorded there equals the key the base state gives now.
#include <span>
#include <string>
#include <unordered_map>

#include "core/worktree/attributes.hpp"
#include "core/worktree/scan.hpp"
#include "core/state/state.hpp"
#include "core/tree/tree_view.hpp"

namespace vek::snapshot {

// Path -> graph key as 64 lowercase hex digits.
using GraphKeyMap = std::unordered_map<std::string, std::string>;

// A tree entry whose content is a line graph: a file without the opaque bit.
bool is_plain_text(const TreeEntry& entry);

// For the snapshot: the scanned files that the scan read (not taken as unchanged by their
// key) and that the base holds as plain text files with a key. Call it before any of the
// base's file graphs is loaded: a loaded graph has no key.
GraphKeyMap scanned_graph_keys(const ScanMap& scanned, const TreeEntries& base_entries, const State& base);

// For a whole commit: every plain text file of the state whose attributes leave the end of
// line unset and whose graph the state has not loaded.
GraphKeyMap graph_keys(const TreeEntries& entries, const AttributeRules& rules, const State& state);
// The same for some entries of a tree view, named in place (a first commit picks every file:
// a copy of their entries would hold the tree view twice).
GraphKeyMap graph_keys(std::span<const TreeEntries::value_type* const> entries, const AttributeRules& rules,
                       const State& state);

}  // namespace vek::snapshot
