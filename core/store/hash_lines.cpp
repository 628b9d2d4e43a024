/*
 * Appends each hash's hex to one string.
 */
#include "core/store/hash_lines.hpp"

namespace vek::store {

std::string hash_lines(std::span<const Hash> hashes) {
  std::string out;
  // 64 digits plus the line feed: 2 hashes reserve 130.
  out.reserve(hashes.size() * 65);
  for (const Hash& h : hashes) {
    out += h.to_hex();
    out += '\n';
  }
  return out;
}

}  // namespace vek::store
