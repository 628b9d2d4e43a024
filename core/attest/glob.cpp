#include "core/attest/glob.hpp"

#include <vector>

namespace vek::rewrite {

namespace {

// Leftmost occurrence of `needle` in `hay` at or after `from` (Knuth-Morris-Pratt), or npos.
std::size_t find_linear(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from;
  std::vector<std::size_t> fail(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (std::size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return pattern == name;

  // The literal runs before the first star and after the last must sit at the ends; each run
  // between stars is taken at its leftmost place, which leaves the most room for the rest.
  const std::size_t last_star = pattern.rfind('*');
  const std::string_view head = pattern.substr(0, first_star);
  const std::string_view tail = pattern.substr(last_star + 1);
  if (head.size() + tail.size() > name.size()) return false;
  if (!name.starts_with(head) || !name.ends_with(tail)) return false;

  const std::string_view middle_name = name.substr(0, name.size() - tail.size());
  std::size_t pos = head.size();
  std::size_t seg_start = first_star + 1;
  while (seg_start <= last_star) {
    const std::size_t seg_end = pattern.find('*', seg_start);
    const std::string_view seg = pattern.substr(seg_start, seg_end - seg_start);
    seg_start = seg_end + 1;
    if (seg.empty()) continue;
    const std::size_t at = find_linear(middle_name, seg, pos);
    if (at == std::string_view::npos) return false;
    pos = at + seg.size();
  }
  return true;
}

}  // namespace vek::rewrite
