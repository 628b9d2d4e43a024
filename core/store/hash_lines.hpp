#pragma once
// The text of a hash list file: one hash per line.
#include <span>
#include <string>

#include "core/hash/hash.hpp"

namespace vek::store {

// Each hash as 64 lowercase hex digits and a line feed, in list order; no hashes, no text.
[[nodiscard]] std::string hash_lines(std::span<const Hash> hashes);

}  // namespace vek::store
