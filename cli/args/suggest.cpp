/*
 * Scores how alike two words are and ranks candidate names by that score, for the parser's tips on
 * mistyped options and subcommands.
 */
#include "cli/args/suggest.hpp"

#include <algorithm>

namespace vek::cli::args {

double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t window = std::max(a.size(), b.size()) / 2;
  // Equal characters pair up at most this far apart; the test keeps the unsigned value from
  // wrapping below zero.
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> am(a.size(), false), bm(b.size(), false);
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > window ? i - window : 0;
    size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!bm[j] && a[i] == b[j]) {
        am[i] = bm[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0, k = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!am[i]) continue;
    while (!bm[k]) ++k;
    // Compares the paired characters in order. "stauts" against "status" pairs all 6 with 2 out of
    // place, so the score is (1 + 1 + 5/6) / 3, about 0.94.
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  double m = static_cast<double>(matches);
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

std::vector<std::string> similar(std::string_view typed, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& c : candidates) {
    double s = jaro(typed, c);
    if (s > 0.7) scored.emplace_back(s, c);
  }
  // Stable, so equal scores keep the candidates' order; the parser shows only the first.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<std::string> out;
  for (auto& [s, c] : scored) out.push_back(std::move(c));
  return out;
}

}  // namespace vek::cli::args
