#pragma once
// Shortest edit script of two sequences of interned lines (Myers, linear space, middle-snake
// split, no cost limit). Deterministic: equal inputs give equal scripts.
#include <cstdint>
#include <span>
#include <vector>

namespace vek::diff {

struct EqualRun {
  std::uint32_t a = 0;    // start in the old sequence
  std::uint32_t b = 0;    // start in the new sequence
  std::uint32_t len = 0;  // number of equal items
  bool operator==(const EqualRun&) const = default;
};

// The runs of equal items of a shortest edit script, in order, adjacent runs merged.
std::vector<EqualRun> myers(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

}  // namespace vek::diff
