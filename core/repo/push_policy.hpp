#pragma once
// The trust policy's say on a bookmark update from a peer: every change the update brings in
// must be authenticated by a key the governing rule allows, in the form the rule requires, and
// a rule that refuses conflicts refuses a conflicted new state. These only read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/hash.hpp"

namespace vek {
class Repo;
struct Policy;
struct ReceivedSignatures;
}  // namespace vek

namespace vek::repo {

// None when the update from `old_heads` to `new_heads` of `bookmark` passes; else why not.
// `pending`: received signatures not yet written, counted as if they were.
[[nodiscard]] std::optional<std::string> check_push_against_policy(Repo& repo, const std::vector<Hash>& old_heads,
                                                                   const std::vector<Hash>& new_heads,
                                                                   const Policy& policy, std::string_view bookmark,
                                                                   const ReceivedSignatures& pending);
[[nodiscard]] std::optional<std::string> check_change_against_policy(Repo& repo, const Hash& change,
                                                                     const Policy& policy, std::string_view bookmark,
                                                                     const ReceivedSignatures& pending);

}  // namespace vek::repo
