#pragma once
// Rebase: one recorded change re-expressed against the state a list of heads forms. Its edits
// are computed afresh from content; its descendants are rewritten onto the new version.
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ops/rewrite/edits.hpp"

namespace vek {

class Repo;

namespace rewrite {

inline constexpr std::string_view kRebaseWorkingCopy = "that is the working copy; check out the new base instead";
inline constexpr std::string_view kRebaseEmpty = "rebasing would leave the change empty; the target already has its effect";

// Rebases `change` onto the state of `onto` (duplicates and ancestors of others allowed): the
// rebased change and the rewrite's notes. The working copy is snapshotted first; when the
// rebase moves the working-copy change, its files are written to match before the rewrite is
// recorded (rewrite_with_files); one undo takes the rebase back.
[[nodiscard]] Result<Amended> rebase(Repo& repo, const Hash& change, const std::vector<Hash>& onto);

}  // namespace rewrite
}  // namespace vek
