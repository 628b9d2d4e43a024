#pragma once
// Squash: one recorded change folded into another, which keeps its ChangeId, author and
// message and takes both changes' edits; the folded change leaves history and what stood on
// it stands on the new version. Both rewrites are recorded as one operation.
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ops/rewrite/edits.hpp"

namespace vek {

class Repo;

namespace rewrite {

inline constexpr std::string_view kSquashIntoItself = "a change cannot be squashed into itself";
inline constexpr std::string_view kSquashWorkingCopy = "that is the working copy; use `vek amend --into`";
inline constexpr std::string_view kSquashIntoWorkingCopy = "cannot squash into the working copy";

// "{phrase} was introduced after change #{12 hex}; squash into a later change instead".
Error squash_into_later_error(std::string_view phrase, const Hash& absorbing);

// Folds `folded` into `absorbing`: the new version and both rewrites' notes.
[[nodiscard]] Result<Amended> squash(Repo& repo, const Hash& folded, const Hash& absorbing);

}  // namespace rewrite
}  // namespace vek
