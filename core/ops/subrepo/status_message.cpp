// The line a checkout shows for what happened to one subrepo.
#include "core/ops/subrepo/subrepo.hpp"

namespace vek::subrepo {

// Works from the kind alone; bookmark, newer and message are read only under the kinds that fill
// them, and the hint is not part of the line.
std::optional<std::string> status_message(const SubrepoStatus& status, std::string_view path) {
  const std::string p(path);
  switch (status.kind) {
    case SubrepoStatus::Kind::Updated:
    case SubrepoStatus::Kind::Unchanged: return std::nullopt;
    case SubrepoStatus::Kind::NotPresent: return p + ": nested repository not present; run vek submodule update --init";
    case SubrepoStatus::Kind::Dirty: return p + ": nested repository has uncommitted changes; left as is";
    case SubrepoStatus::Kind::BookmarkKept:
      // With newer at 1 this reads "keeps 1 newer change", with 3 "keeps 3 newer changes".
      return p + ": checked out at the pin; its bookmark " + status.bookmark + " keeps " +
             std::to_string(status.newer) + " newer change" + (status.newer == 1 ? "" : "s") +
             " (vek bookmark switch " + status.bookmark + " there to return to them)";
    case SubrepoStatus::Kind::Failed: return p + ": " + status.message;
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return std::nullopt;
}

}  // namespace vek::subrepo
