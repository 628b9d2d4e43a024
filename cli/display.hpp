#pragma once
// Display helpers that read the repository: short hash lists, heads lines and resolving a list
// of change specifiers.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/report.hpp"
#include "core/hash/hash.hpp"

namespace vek {
class Repo;
}

namespace vek::cli {

// "#" and the first 12 hex digits of each hash.
std::vector<std::string> short_hash_tag(const std::vector<Hash>& hashes);

// One line per hash: two blanks, the short hash, a blank and the change's subject line (empty
// when the change cannot be read).
std::vector<std::string> head_line(const std::vector<Hash>& hashes, Repo& repo);

// Resolves each specifier in order; the first failure ends the walk and is the result.
using SpecifierResolver = std::function<std::expected<Hash, Report>(std::string_view)>;
[[nodiscard]] std::expected<std::vector<Hash>, Report> resolve_all(const std::vector<std::string>& specifiers,
                                                                   const SpecifierResolver& resolve);
// The same with the repository's own resolution of change specifiers.
[[nodiscard]] std::expected<std::vector<Hash>, Report> resolve_all(const std::vector<std::string>& specifiers,
                                                                   Repo& repo);

}  // namespace vek::cli
