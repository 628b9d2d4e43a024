#pragma once
// The history edits built on the recorded rewrite: amend the working copy's head, amend the
// working copy into an earlier change, abandon a change, give a change a new message.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"

namespace vek {

class Repo;

namespace rewrite {

inline constexpr std::string_view kMarkersLeft = "a file still contains conflict markers";
inline constexpr std::string_view kNothingToAmend = "nothing to amend: the working copy is clean and no new message was given";
inline constexpr std::string_view kAmendEmpty = "amending would leave the change empty; use `vek abandon` to drop it";
inline constexpr std::string_view kMessageRequired = "a message is required";

// A new version of a change and the notes of the rewrite that put it in place, in order.
struct Amended {
  Hash id{};
  std::vector<std::string> notes;
};

// "the working copy sits on {n} heads; check out the single change to amend".
std::string heads_to_amend(std::size_t n);
// "{phrase} was introduced after change #{12 hex}; amend into a later change instead".
Error amend_into_later_error(std::string_view phrase, const Hash& target);

// The working copy's head rebuilt from its parent state and the files now in the working
// copy, with a new message when one is given; it replaces the old version among the heads.
[[nodiscard]] Result<Hash> amend(Repo& repo, const std::optional<std::string>& message);
// The working copy's own edits appended to an earlier change; every change above it is
// rewritten, and the working copy starts afresh on the bookmark's new heads.
[[nodiscard]] Result<Amended> amend_into(Repo& repo, const Hash& target, const std::optional<std::string>& message);
// Drops a change: a head leaves the bookmark, any other change is cut out of the history.
// The notes of the rewrite, empty for a head.
[[nodiscard]] Result<std::vector<std::string>> abandon(Repo& repo, const Hash& change);
// A new version of the change with the message (trailing white space removed) and a new time;
// the same hash, and nothing recorded, when the message is unchanged.
[[nodiscard]] Result<Hash> describe(Repo& repo, const Hash& change, std::string_view message);

}  // namespace rewrite
}  // namespace vek
