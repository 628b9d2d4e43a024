#pragma once
// Publishing: one bookmark (with the tags the remote lacks and a newer policy) sent to a remote
// in one push request; deleting a remote bookmark; sending stored attestations alone.
#include <cstdint>
#include <functional>
#include <optional>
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

// The remote's entry for `bookmark`, matched exactly; none when it has no such bookmark.
const RemoteRef* find_remote_ref(const RefsReply& refs, std::string_view bookmark);
// Whether the results hold an accepted item of exactly this name ("policy" for the policy).
bool update_accepted(const std::vector<PushResult>& results, std::string_view name);
bool policy_update_accepted(const std::vector<PushResult>& results);
// The serial of the next reference attestation: the remote's last one plus one (refused at the
// maximum, which nothing can follow), else the clock in milliseconds, at least 1.
[[nodiscard]] Result<std::uint64_t> next_ref_serial(std::optional<std::uint64_t> last);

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
