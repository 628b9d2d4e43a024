#pragma once
// The wall clock that changes, operations, identities, tags and attestations take times from.
#include <cstdint>

namespace vek::objects {

// Milliseconds since the Unix epoch, rounded down; a clock set before the epoch gives 0.
std::uint64_t now_ms();

}  // namespace vek::objects
