#pragma once
// Folding one change's records into an earlier change (amend into, squash): what they touch
// must already be in the earlier change's history, references to the earlier change become
// self-references, and their own self-references shift past the earlier change's records.
#include <optional>
#include <string_view>

#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/ops/rewrite/rewrite.hpp"
#include "core/state/state.hpp"

namespace vek::rewrite {

// The first thing `added` touches that `target`'s history (`target_state`, or `target` itself)
// lacks: its phrase ("the parent directory", "a removed file", "a moved file", "a file whose
// mode changed", "an edited file" or "an edited line") and the node of the operation or edit.
// None when everything is there. With `created_parents` a directory `added` creates itself
// counts as a known parent.
struct Unknown {
  std::string_view phrase;
  NodeId node{};
};
std::optional<Unknown> first_unknown(const Change& added, const Hash& target, const State& target_state,
                                     bool created_parents);

// `added`'s tree operations and edits appended to `into`, the version of `target` being built
// (its own records not yet extended).
void append_folded(Change& into, const Change& added, const Hash& target);

// Where `added`'s content lands once appended to `into`: each atom after `into`'s lines of
// its file, each tree operation after `into`'s.
RewriteMap folded_map(const Change& added, const Change& into);

}  // namespace vek::rewrite
