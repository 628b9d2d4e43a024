#pragma once
// What a garbage collection did, as `vek gc` reports it, and what `vek checkpoint` stored.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/repo/op.hpp"

namespace vek {

class Repo;
struct Config;

struct GcReport {
  std::uint64_t packed = 0;        // objects written into the new pack
  std::uint64_t bytes_before = 0;  // store size before repacking
  std::uint64_t bytes_after = 0;   // and after
  std::uint64_t pruned = 0;        // unreachable objects removed
  std::uint64_t pruned_bytes = 0;
  std::uint64_t deferred = 0;      // unreachable but younger than the grace period
  std::uint64_t reachable = 0;     // hashes in the reachable set
  std::uint64_t packs_merged = 0;
  std::uint64_t temporaries = 0;   // files of failed or interrupted writes removed
  bool prune_skipped = false;      // other commands held the store for writing throughout
  bool prune_held_back = false;    // a missing change or state hid what it names: nothing pruned
  std::uint64_t indexes_rebuilt = 0;   // damaged pack indexes made again from their packs
  std::uint64_t unreadable_bytes = 0;  // bytes of those packs that no sound record covered
  // Objects something still names (a view the operation log keeps, a reference, a change) that
  // the store lacks, in ascending order; what a shallow or partial clone leaves out is not one.
  std::vector<Hash> missing;
  bool operator==(const GcReport&) const = default;
};

// What marking met that it could not follow: objects named but not stored (GcReport::missing),
// and whether one of them is a change or state, whose own references went unmarked.
struct MarkGaps {
  std::vector<Hash> missing;
  bool unknown_below = false;
};

struct CheckpointWritten {
  Hash id{};
  std::uint64_t count = 0;           // changes in the state
  std::uint64_t payload_bytes = 0;  // length of the payload
  bool operator==(const CheckpointWritten&) const = default;
};

namespace repo {

// The time before which an operation's view no longer keeps what it names (core.op-retention);
// 0 when that reaches back past the epoch.
std::uint64_t retention_cutoff_ms(const Config& config);
// The operations of the log, newest first along first parents, whose views gc keeps: the head's,
// and every one recorded since the retention cutoff.
[[nodiscard]] Result<std::vector<std::pair<Hash, Op>>> retained_ops(Repo& repo);

}  // namespace repo

}  // namespace vek
