#pragma once
// A program error: something the code itself rules out has happened. It is never a value, as
// no caller could do anything sensible with it: the message goes to stderr and the process
// aborts, leaving a core to look at.
#include <string_view>

namespace vek {

[[noreturn]] void program_error(std::string_view message);

}  // namespace vek

#define VEK_UNREACHABLE(message) ::vek::program_error(message)
