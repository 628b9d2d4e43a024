#pragma once
namespace vek::cli {
// Runs the program with its arguments and returns the process exit code.
int run(int argc, char** argv);
}  // namespace vek::cli
