#pragma once
// Turning CHANGE arguments into heads, and listing the changes a refused bookmark move would
// leave out. Shared by the commands that move bookmarks and check states out.
#include <expected>
#include <string>
#include <vector>

#include "cli/records.hpp"
#include "core/error/report.hpp"
#include "core/hash/hash.hpp"

namespace vek {
class Repo;
}

namespace vek::cli {

// Each specifier's heads (history::resolve_heads) in argument order, appended to one list with
// duplicates kept; the first specifier that fails ends the call with its error.
[[nodiscard]] std::expected<std::vector<Hash>, Report> resolve_head_list(Repo& repo, const TextList& specs);

// The last five of `changes`, one line "  #{12 hex} {subject}" each (an empty subject when
// the change cannot be read), after a line "  … and {n} earlier" when more were left out.
// Lines are joined by "\n" without a final line end.
std::string tail_list(Repo& repo, const std::vector<Hash>& changes);

}  // namespace vek::cli
