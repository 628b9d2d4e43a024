#pragma once
// "Did you mean" for misspelt commands and options: the candidates closest by Jaro similarity.
#include <string>
#include <string_view>
#include <vector>

namespace vek::cli::args {

double jaro(std::string_view a, std::string_view b);
// Candidates with similarity above 0.7, best first.
std::vector<std::string> similar(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace vek::cli::args
