/*
 * Builds the summary line of a rewritten change as a string, which the caller prints when it is
 * ready, and writes a rewrite's notes straight to standard error, away from the command's output.
 */
#include "cli/cmd/rewrite_report.hpp"

#include <iostream>

#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"

namespace vek::cli {

// The last part is appended as given, so the caller must already have styled and escaped it.
std::string rewrite_summary(std::string_view word, const ChangeId& id, const Hash& hash, std::string_view fourth) {
  return ui::success(word) + " " + ui::cyan_bold(id.to_hex_prefix(8)) + " " + ui::dim("#" + hash.to_hex_prefix(12)) +
         "  " + std::string(fourth);
}

void print_rewrite_notes(const std::vector<std::string>& notes) {
  for (const auto& note : notes)
    std::cerr << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << " " << ui::escape_controls(note) << "\n";
}

void print_rewrite_warnings(const std::vector<std::string>& notes) {
  for (const auto& note : notes)
    std::cerr << "  " << ui::yellow(ui::glyph(ui::glyphs::kWarning)) << " " << ui::escape_controls(note) << "\n";
}

}  // namespace vek::cli
