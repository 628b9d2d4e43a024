#pragma once
// Publishing: one bookmark (with the tags the remote lacks and a newer policy) sent to a remote
// in one push request; deleting a remote bookmark; sending stored attestations alone.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/protocol/messages.hpp"

namespace vek {
class Repo;
}

namespace vek::sync {

// One change push sealed with the user's key, for the caller to list before the request goes.
struct SealedChange {
  Hash hash;
  std::string subject;  // the first line of its message
};

struct PushOptions {
  bool force = false;
  // Called once, before the push request is sent, when any of the user's own unsigned changes
  // were sealed.
  std::function<void(const std::vector<SealedChange>&)> on_sealed;
};

// Pushes `bookmark` to `remote`. The results are the remote's, in its order; a refused update
// is a result, not an error. An unchanged bookmark sends nothing and answers one accepted
// result "already up to date".
[[nodiscard]] Result<std::vector<PushResult>> push(Repo& repo, std::string_view remote, std::string_view bookmark,
                                                   const PushOptions& options);
// push() of the workspace's current bookmark.
[[nodiscard]] Result<std::vector<PushResult>> push_bookmark(Repo& repo, std::string_view remote,
                                                            const PushOptions& options);
// Asks the remote to delete `bookmark`; the local bookmark stays.
[[nodiscard]] Result<std::vector<PushResult>> push_delete(Repo& repo, std::string_view remote,
                                                          std::string_view bookmark);
// Sends the stored attestations `ids` with their signatures in one push that updates nothing.
[[nodiscard]] Result<void> push_attestations(Repo& repo, std::string_view remote, const std::vector<Hash>& ids);

}  // namespace vek::sync
