/*
 * Finds a header by a linear scan, lowering only ASCII A to Z, and returns a pointer into the
 * caller's list, or null when none matches.
 */
#include "server/types.hpp"

#include <algorithm>

namespace vek::server {

const std::string* find_header(const Headers& headers, std::string_view name) {
  auto same = [&](const std::string& n) {
    return n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
             auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
             return low(a) == low(b);
           });
  };
  for (const auto& [n, v] : headers)
    if (same(n)) return &v;
  return nullptr;
}

}  // namespace vek::server
