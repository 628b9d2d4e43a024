#pragma once
// What `vek hunks` and the prompt of `vek commit -i` share: a hunk's lines on the terminal,
// and which hunks lie under the paths named on the command line.
#include <ostream>
#include <string_view>
#include <vector>

#include "cli/records.hpp"
#include "core/ops/snapshot/hunks.hpp"

namespace vek::cli {

// Each line of the text (split at "\n", a "\r" before it dropped) behind two blanks: "-" red
// and bold, "+" green, anything else dimmed.
void print_hunk_text(std::ostream& out, std::string_view text);

// The path equals a named path, or lies below one (trailing "/" of the name ignored).
bool under_any_path(std::string_view path, const TextList& paths);

// Keeps, in place and in order, the hunks under the paths; all of them when none is named.
void select_hunks(std::vector<snapshot::Hunk>& hunks, const TextList& paths);

}  // namespace vek::cli
