#pragma once
// Split: one recorded change cut in two along file paths. The first part is a new change
// holding the edits to the named paths; the second part is the new version of the change,
// with its ChangeId and message, holding the rest. Both end up among the bookmark's heads.
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/ops/rewrite/rewrite.hpp"
#include "core/repo/op.hpp"
#include "core/state/materialize.hpp"

namespace vek {

class Repo;

namespace rewrite {

inline constexpr std::string_view kNamePathToSplit = "name at least one path to split out";
inline constexpr std::string_view kPathsNotTouched = "the named paths are not touched by that change";
inline constexpr std::string_view kNothingWouldRemain =
    "everything in that change is under the named paths; nothing would remain";
inline constexpr std::string_view kUseAbandon =
    "everything in that change is under the named paths; use `vek abandon` instead";

// A change's records sorted by the node they concern. Self-references among the tree
// operations follow the operations to their new positions; `map` takes the change onto the
// second part (the first part's atoms have no counterpart there).
struct SplitParts {
  std::vector<TreeOp> first_ops, second_ops;
  std::vector<Edit> first_edits, second_edits;
  RewriteMap map;
  // The second part names a node the first part creates (a file in a directory split off).
  bool second_needs_first = false;
};

// The nodes that go with the named paths: every file of the parent's or the change's own
// rendering at such a path, every node the change creates inside one of them, and every
// directory the change creates that holds one of them.
std::set<NodeId> split_off_nodes(std::span<const std::string> paths, const MaterializedState& parent,
                                 const MaterializedState& own, const Change& change);
SplitParts split_by_nodes(const Change& change, const std::set<NodeId>& nodes);

// "{subject} (part 1: {paths joined by ", "})".
std::string first_part_message(std::string_view message, std::span<const std::string> paths);

struct SplitDone {
  Hash first{};   // the new change
  Hash second{};  // the split change's new version
  std::vector<std::string> notes;  // of the rewrite of the changes above it
};

// Splits the change; one operation is recorded.
[[nodiscard]] Result<SplitDone> split(Repo& repo, const Hash& change, const std::vector<std::string>& paths);

// The first part joins the current bookmark's heads in `view`; when the working copy's base
// holds the second part (it sat on the split change), the first part joins its dependencies
// too and the working copy gets a new, empty working-copy change with its message kept.
[[nodiscard]] Result<void> add_head_in_view(Repo& repo, View& view, const Hash& first, const Hash& second);

}  // namespace rewrite
}  // namespace vek
