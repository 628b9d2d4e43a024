#pragma once
// Bisect: finds the change whose inclusion first makes a state bad. The candidates are the
// changes the bad state holds beyond the good one, each after its dependencies, so every
// state tested is the good state plus a prefix of that list. Nothing here prints.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ops/bisect/bisect_state.hpp"

namespace vek {

class Repo;

namespace bisect {

inline constexpr std::string_view kInProgress = "a bisect is in progress; finish it or run `vek bisect reset`";
inline constexpr std::string_view kNoBisect = "no bisect in progress; run `vek bisect start`";
inline constexpr std::string_view kNoBisectToReset = "no bisect in progress";
inline constexpr std::string_view kNothingUnderTest =
    "no state is under test; give `vek bisect good|bad` a change or bookmark to start with";
inline constexpr std::string_view kSearchStarted =
    "the search has started; mark the state under test with plain `vek bisect good|bad`";
inline constexpr std::string_view kSkipNeedsTest = "skip applies to the state under test";
inline constexpr std::string_view kNothingToBisect = "the bad state adds nothing to the good state; nothing to bisect";

// The order in which prefix lengths strictly between lo and hi are tried: the middle first,
// then outwards, the upper one first at equal distance.
std::vector<std::uint64_t> try_order(std::uint64_t lo, std::uint64_t hi);
// Where a recorded search stands, without side effects. `heads` gives a prefix's test heads.
Status progress_of(const BisectState& s, const std::vector<Hash>& testing_heads);

[[nodiscard]] Result<void> start(Repo& repo);
// An empty list marks the state under test; a non-empty one marks a starting side.
[[nodiscard]] Result<Status> mark(Repo& repo, Verdict verdict, const std::vector<Hash>& changes);
// None when no search is in progress.
[[nodiscard]] Result<std::optional<Status>> status(Repo& repo);
// Runs the command (no shell) in the working copy's root at each step until the search ends.
[[nodiscard]] Result<Status> run(Repo& repo, const std::vector<std::string>& command);
[[nodiscard]] Result<void> reset(Repo& repo);

// The good heads plus the first t candidates, reduced to heads.
std::vector<Hash> test_heads(Repo& repo, const BisectState& s, std::uint64_t t);

}  // namespace bisect
}  // namespace vek
