#pragma once
// The checks every fetch of a remote's refs makes, shared by the ordinary fetch and the first
// fetch of a shallow clone so that neither takes in more than the other would.
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/protocol/messages.hpp"

namespace vek {
class Repo;
struct Policy;
}  // namespace vek

namespace vek::sync {

// The policy step: refuses a downgrade, adopts a newer policy (recorded under `description`),
// and records what the remote presented. Returns whether no policy could be required of this
// fetch.
[[nodiscard]] Result<bool> take_policy(Repo& repo, const RefsReply& refs, std::string_view name,
                                       std::string_view description, std::vector<std::string>& warnings);

// The checks of one remote bookmark's attestation (required when `policy` is given); stores it
// and its serial when it passes.
[[nodiscard]] Result<void> check_ref(Repo& repo, const RemoteRef& ref, std::string_view name, const Policy* policy);

}  // namespace vek::sync
