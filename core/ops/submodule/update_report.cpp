// `vek submodule update`: each listed subrepo brought to its pin, one after another.
#include <algorithm>

#include "core/ops/checkout/check_out.hpp"
#include "core/ops/submodule/submodule.hpp"

namespace vek::submodule {

// Takes its list from subrepo_statuses, so outcomes come in path order. A Failed outcome is an
// entry like the others and the loop goes on; an error result ends it and the outcomes gathered so
// far are dropped.
Result<std::vector<std::pair<std::string, SubrepoStatus>>> subrepo_update_report(Repo& repo, bool clone,
                                                                                  const std::vector<std::string>& paths) {
  auto listed = subrepo_statuses(repo);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::pair<std::string, SubrepoStatus>> out;
  for (const SubrepoInfo& info : *listed) {
    // Trimming lets "libs/a/" select the subrepo listed as "libs/a".
    if (!paths.empty() &&
        std::none_of(paths.begin(), paths.end(), [&](const std::string& p) { return trim_slashes(p) == info.path; }))
      continue;
    auto status = checkout::update_subrepos(repo, info.path, info.pin, clone);
    if (!status) return std::unexpected(std::move(status.error()));
    out.emplace_back(info.path, std::move(*status));
  }
  return out;
}

}  // namespace vek::submodule
