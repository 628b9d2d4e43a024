#pragma once
// Lines the sync commands share: the warnings of a fetch, the rejected line of a push and the
// hints about bookmarks that fell behind.
#include <string>
#include <string_view>
#include <vector>

namespace vek {
class Repo;
}

namespace vek::cli {

// Each warning of the sync layer (a policy adopted on first use) on standard error, behind ⚠.
void print_sync_warnings(const std::vector<std::string>& warnings);

// "✖ Rejected origin/main · {reason}".
std::string rejected_line(std::string_view remote, std::string_view bookmark, std::string_view reason);

// After a pull: one hint per other bookmark that is behind its remote bookmark under "origin",
// naming `remote` as the place to pull from. Prints nothing when the tracking cannot be read.
void print_behind_hints(Repo& repo, std::string_view remote);

}  // namespace vek::cli
