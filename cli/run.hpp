#pragma once
// The program: parse the command line, set the output mode, run one handler.
#include "cli/outcome.hpp"

namespace vek::cli {

// Parses and dispatches. Help, version, usage and conversion errors end the process here.
[[nodiscard]] Outcome run(int argc, char** argv);

// The whole program: runs, then turns the outcome into the exit status and the error line.
[[noreturn]] void main(int argc, char** argv);

// The process can report only 0..255; a handler's code outside that range becomes 1 rather
// than wrapping into a misleading status (256 would read as success).
int exit_status(int code);

// The one-line report: "error: message: cause: cause".
std::string error_line(const Report& report);

}  // namespace vek::cli
