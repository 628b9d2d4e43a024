/*
 * Scores how much of an old text survives in a new one, and looks for conflict markers left at
 * line starts. Both work on raw bytes, line by line, and share no state.
 */
#include "core/ops/snapshot/text_checks.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/diff/line_diff.hpp"

namespace vek::snapshot {

std::uint32_t similarity(ByteView old_text, ByteView new_text) {
  // Two empty texts leave here with 100, so the final division never has a zero divisor.
  if (old_text.size() == new_text.size() && std::equal(old_text.begin(), old_text.end(), new_text.begin())) return 100;
  if (old_text.empty() || new_text.empty()) return 0;
  std::unordered_map<std::string_view, std::uint32_t> counts;
  for (ByteView line : diff::split_lines(old_text)) ++counts[as_text(line)];
  std::uint64_t total = 0;
  for (ByteView line : diff::split_lines(new_text)) {
    auto it = counts.find(as_text(line));
    if (it == counts.end() || it->second == 0) continue;
    // Each match uses up one old copy: a line held once before and twice now counts once.
    --it->second;
    total += line.size();
  }
  return static_cast<std::uint32_t>(total * 100 / std::max(old_text.size(), new_text.size()));
}

bool has_conflict_markers(ByteView text) {
  static constexpr std::string_view kMarkers[] = {"<<<<<<< vek conflict", "======= vek conflict",
                                                  ">>>>>>> vek conflict"};
  std::string_view rest = as_text(text);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
    rest.remove_prefix(line.size());
    // Each marker is 20 bytes long, so a shorter line cannot match.
    if (line.size() < 20) continue;
    for (std::string_view m : kMarkers)
      if (line.starts_with(m)) return true;
  }
  return false;
}

}  // namespace vek::snapshot
