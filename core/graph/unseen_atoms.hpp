#pragma once
// How many atoms one change's deletes may name before their insert has arrived.
#include <cstdint>

namespace vek::graph {

// A peer's change applied out of order needs atoms its deletes name ahead of their insert. A
// range read from input is otherwise unbounded: [0, 2^32) would make four billion atoms.
inline constexpr std::uint64_t kUnseenAtoms = std::uint64_t{1} << 20;

}  // namespace vek::graph
