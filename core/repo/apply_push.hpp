#pragma once
// Applying a push another repository sent: its policy, its bundle, its bookmark updates and its
// tags, each answered with a result. The updates and tags of one push are applied together or
// not at all: when any is refused, the push stores nothing and moves nothing.
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"

namespace vek {
class Repo;
}

namespace vek::repo {

struct AcceptedUpdate {
  std::string name;
  Hash old_state{};
  Hash new_state{};          // all zero for a deletion
  std::vector<Hash> heads;  // of the new state; empty for a deletion
};

struct AppliedPush {
  // "policy" first when a policy came, then one per update and one per tag ("tags/NAME"), in
  // request order.
  std::vector<PushResult> results;
  std::vector<AcceptedUpdate> accepted;
  std::vector<Hash> received;  // the changes taken in
};

// Said of the items that passed their own checks when another item of the same push was refused.
std::string not_applied_reason(std::string_view refused);

// Fails as a whole only for a request whose names this repository cannot hold, or when the
// repository itself cannot be read or written; every refusal is a result. Called with no store
// batch open (as the server and the local transport do), so that a refused push can drop
// everything it put.
[[nodiscard]] Result<AppliedPush> apply_push(Repo& repo, Bundle bundle, std::vector<RefUpdate> updates,
                                             std::optional<SignedPolicy> policy, std::vector<TagRef> tags);

}  // namespace vek::repo
