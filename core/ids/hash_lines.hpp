#pragma once
// Line files keyed by hash: one entry per line, in ascending hash order.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/hash/hash.hpp"

namespace vek::ids {

// Each hash as 64 lowercase hex digits and a line feed.
[[nodiscard]] std::string key_hash_lines(const std::set<Hash>& hashes);
// The hash, one blank, the text as it is, a line feed.
[[nodiscard]] std::string hash_name_lines(const std::map<Hash, std::string>& entries);
// The hash, one blank, the number in decimal, a line feed.
[[nodiscard]] std::string hash_value_lines(const std::map<Hash, std::uint64_t>& entries);

}  // namespace vek::ids
