#pragma once
// Repair after a check: damaged pack indexes made again from their packs, and the objects the
// check found missing or damaged fetched again from a remote that holds the same history.
// Nothing is taken on trust: an object is stored only under the id it hashes to, and only when
// this repository needs it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/ops/check/fsck.hpp"
#include "core/store/store.hpp"

namespace vek {

class Repo;

namespace check {

struct RepairOutcome {
  std::vector<RebuiltIndex> rebuilt;   // pack indexes made again
  std::optional<std::string> remote;   // the remote asked, when anything was lacking
  std::uint64_t fetched = 0;           // objects stored again from it
  FsckReport report;                   // the check after the repair
};

// The remote a repair fetches from: `named` when given, else "origin" when configured, else the
// only configured remote; none when there is no such choice.
std::optional<std::string> repair_remote(const Repo& repo, const std::optional<std::string>& named);

// Rebuilds the damaged pack indexes, checks, and while the check finds objects a remote may hold
// and the last round brought some, fetches them from `remote` (none: fetches nothing) and
// checks again. Fails when a check fails, or the remote cannot be reached or is another
// repository; a remote that lacks what is asked for is no failure.
[[nodiscard]] Result<RepairOutcome> repair(Repo& repo, const std::optional<std::string>& remote);

}  // namespace check
}  // namespace vek
