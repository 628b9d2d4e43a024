#pragma once
// What a garbage collection did, as `vek gc` reports it, and what `vek checkpoint` stored.
#include <cstdint>

#include "core/hash/hash.hpp"

namespace vek {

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
  bool operator==(const GcReport&) const = default;
};

struct CheckpointWritten {
  Hash id{};
  std::uint64_t count = 0;           // changes in the state
  std::uint64_t payload_bytes = 0;  // length of the payload
  bool operator==(const CheckpointWritten&) const = default;
};

}  // namespace vek
