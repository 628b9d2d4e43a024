/*
 * Prints hunk text coloured by each line's first character, and filters a list of hunks down to
 * those under the paths a user named.
 */
#include "cli/cmd/hunk_lines.hpp"

#include "cli/ui/style.hpp"
#include "core/util/text_lines.hpp"

namespace vek::cli {

void print_hunk_text(std::ostream& out, std::string_view text) {
  util::for_each_line(text, [&](std::string_view line) {
    if (line.starts_with('-')) out << "  " << ui::red_bold(line) << "\n";
    else if (line.starts_with('+')) out << "  " << ui::green(line) << "\n";
    else out << "  " << ui::dim(line) << "\n";
  });
}

bool under_any_path(std::string_view path, const TextList& paths) {
  for (const auto& p : paths) {
    if (path == p) return true;
    // "src/" and "src//" name the directory src itself too.
    std::string_view base = p;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (!base.empty() && path == base) return true;
    // The "/" right after the base is what keeps "src" from matching "src2/a.c", while "src/a.c"
    // passes. The size test comes first so that the index is in range.
    if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') return true;
  }
  return false;
}

void select_hunks(std::vector<snapshot::Hunk>& hunks, const TextList& paths) {
  if (paths.empty()) return;
  std::erase_if(hunks, [&](const snapshot::Hunk& h) { return !under_any_path(h.path, paths); });
}

}  // namespace vek::cli
