#pragma once
// Program errors that no input can reach end the program with a fixed message.
#include <string_view>

namespace vek::tree {

[[noreturn]] void stop_program(std::string_view message);

}  // namespace vek::tree
