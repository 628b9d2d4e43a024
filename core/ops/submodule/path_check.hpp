#pragma once
// What a subrepo path given to `vek submodule` must be.
#include <string_view>

#include "core/error/error.hpp"

namespace vek::submodule {

// Any byte below 0x20, or DEL.
bool has_control(std::string_view text);

// After its trailing "/" are removed: not empty, not absolute, no "." or ".." component, no
// control character (it is written into `.vekmodules` as a line of its own). "{P} is not a valid
// subrepo path" otherwise.
[[nodiscard]] Result<void> check_subrepo_path(std::string_view path);

}  // namespace vek::submodule
