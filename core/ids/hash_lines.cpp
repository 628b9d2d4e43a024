/*
 * Renders sets and maps of hashes as text, one entry per line. The ordered containers supply the
 * sorting, so equal contents give identical text however they were inserted, and an empty
 * container gives an empty string.
 */
#include "core/ids/hash_lines.hpp"

namespace vek::ids {

std::string key_hash_lines(const std::set<Hash>& hashes) {
  std::string out;
  for (const Hash& h : hashes) {
    out += h.to_hex();
    out += '\n';
  }
  return out;
}

std::string hash_name_lines(const std::map<Hash, std::string>& entries) {
  std::string out;
  for (const auto& [h, name] : entries) {
    out += h.to_hex();
    out += ' ';
    out += name;
    out += '\n';
  }
  return out;
}

std::string hash_value_lines(const std::map<Hash, std::uint64_t>& entries) {
  std::string out;
  for (const auto& [h, value] : entries) {
    out += h.to_hex();
    out += ' ';
    out += std::to_string(value);
    out += '\n';
  }
  return out;
}

}  // namespace vek::ids
