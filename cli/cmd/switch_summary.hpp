#pragma once
// The lines that `vek bookmark switch` and `vek checkout` share after writing a state.
#include <cstdint>
#include <string>

namespace vek::cli {

// "{n} files written, {m} removed" and, when paths were carried, "; carried {k} changed paths".
std::string written_summary(std::uint64_t written, std::uint64_t removed, std::size_t carried);

// "  ! this state has conflicts; see vek status" in yellow, with its line end.
std::string conflicts_line();

}  // namespace vek::cli
