#pragma once
// The rewrite engine: when one change of a history is replaced by a new version (same
// ChangeId, new content, message or time) or dropped, every change above it still names the
// old hash. The engine re-expresses each of them on the new version and says, in notes, what
// could not be carried over. It is pure: it reads the state and change records and builds
// new records; storing them and recording the operation are the caller's.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/types.hpp"
#include "core/state/state.hpp"

namespace vek::rewrite {

// One line of a file graph by the change that inserted it: the file and the line's index.
struct AtomKey {
  NodeId node{};
  std::uint32_t index = 0;
  bool operator==(const AtomKey&) const = default;
};

struct AtomKeyHash {
  std::size_t operator()(const AtomKey& k) const noexcept {
    return std::hash<NodeId>{}(k.node) * 31u + k.index;
  }
};

// Where an old change's content went in its replacement: old atom -> new atom index (per
// file), old tree-op position -> new position. A missing key has no counterpart.
struct RewriteMap {
  std::unordered_map<AtomKey, std::uint32_t, AtomKeyHash> atoms;
  std::unordered_map<std::uint32_t, std::uint32_t> ops;

  // The change onto itself: every atom and op keeps its index.
  static RewriteMap identity(const Change& change);
  // From an old change onto a new one whose content was recomputed: lines matched in order
  // by their bytes per file, ops by tag and node.
  static RewriteMap by_content(const Change& old_change, const Change& new_change);
};

// A change by its hash, or nothing when it cannot be read.
using ChangeLoader = std::function<std::optional<Change>(const Hash&)>;

struct RewriteResult {
  std::vector<std::pair<Hash, Change>> changes;  // (old hash, rewritten change), in processing order
  std::vector<std::string> notes;                // in the order they arose
};

// The one change the run could not find: the target outside the state, or a descendant the
// loader could not read.
struct MissingChange {
  Hash hash{};
};

// Re-expresses every change of `state` that has `target` among its ancestors on the
// replacement (or without the target when there is none). Nothing is stored.
[[nodiscard]] std::expected<RewriteResult, MissingChange> rewrite_descendants(
    const State& state, const Hash& target, const std::optional<Change>& replacement, const RewriteMap& map,
    const ChangeLoader& load);

// The descendants of `target` in `state`, in the order the engine rewrites them: ascending by
// the number of ancestors, ties by hash.
std::vector<Hash> descendants_in_order(const State& state, const Hash& target);

// Each file's inserted lines of a change in edit order, each line's bytes with its newline.
std::unordered_map<NodeId, std::vector<ByteView>> inserted_lines_by_node(const Change& change);

// The object hash a change will have once stored.
Hash change_hash(const Change& change);

}  // namespace vek::rewrite
