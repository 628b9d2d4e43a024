#pragma once
// Program errors that no input can reach end the program with a fixed message; the older name
// of VEK_UNREACHABLE, kept for its remaining callers.
#include <string_view>

#include "core/error/unreachable.hpp"

namespace vek::tree {

[[noreturn]] inline void stop_program(std::string_view message) { program_error(message); }

}  // namespace vek::tree
