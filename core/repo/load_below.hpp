#pragma once
// The state of an earlier set of heads taken from a later cached state: the changes above the
// heads are few and known, so taking their edits away costs what differs, not what the whole
// history holds.
#include <optional>
#include <span>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/state/state.hpp"

namespace vek {
class Store;
}  // namespace vek

namespace vek::repo {

// The state of `heads` made from `later`, a history-only state that holds every change of
// it, by taking away the changes of `later` that `heads` do not reach. None when that cannot
// be done exactly: the tree graph cannot tell a change's ops apart (`TreeGraph::take_away`), a
// graph is loaded, or an edit is no longer a pending edit of its file's record (folded into a
// base). Reading a change to take away fails with the store's error. `reached`, when given, is
// set to the changes `heads` reach whenever `later` holds them all and some are to be taken
// away, so that a caller left with none knows the state's changes without reading them.
[[nodiscard]] Result<std::optional<State>> state_below(Store& store, State later, std::span<const Hash> heads,
                                                       HashSet<Hash>* reached = nullptr);

}  // namespace vek::repo
