#pragma once
// Texts the Git bridge commands share.
#include <chrono>
#include <cstdint>
#include <string>

namespace vek::cli {

// One decimal and its own unit: "2.3s", "15.0ms", "3.2µs", "120.0ns".
std::string duration_text(std::chrono::nanoseconds d);
// Seconds with one decimal, without the unit.
std::string seconds_text(std::chrono::nanoseconds d);
// "  ℹ N submodule entries imported as subrepos with Git pins", dimmed.
std::string submodule_note(std::uint64_t pins);

}  // namespace vek::cli
