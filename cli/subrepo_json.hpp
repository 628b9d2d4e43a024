#pragma once
// The JSON records of `vek submodule status --json`.
#include <span>
#include <string>

#include "core/ops/submodule/submodule.hpp"

namespace vek::cli {

// {"kind":"git","sha","branch"} or {"kind":"vek","repo","heads","bookmark"}.
std::string subrepo_pin_json(const SubrepoPin& pin);
// One subrepo_json record per subrepo, in the order given.
std::string json_subrepos(std::span<const SubrepoInfo> subrepos);

}  // namespace vek::cli
