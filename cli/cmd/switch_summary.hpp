#pragma once
// The lines that `vek bookmark switch` and `vek checkout` share after writing a state.
#include <cstdint>
#include <string>

#include "core/error/error.hpp"
#include "core/error/report.hpp"

namespace vek {
class Repo;
}

namespace vek::cli {

// True when the workspace holds the journal of an interrupted checkout.
bool checkout_interrupted(Repo& repo);

// The failure of a checkout that had no journal to start with: when it left one (it stopped
// after changing files), the message says so and how to finish it.
Report checkout_failure(Repo& repo, const Error& error, bool interrupted_before);

// "{n} files written, {m} removed" and, when paths were carried, "; carried {k} changed paths".
std::string written_summary(std::uint64_t written, std::uint64_t removed, std::size_t carried);

// "  ! this state has conflicts; see vek status" in yellow, with its line end.
std::string conflicts_line();

}  // namespace vek::cli
