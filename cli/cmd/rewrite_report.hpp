#pragma once
// What the history-editing commands print: the summary line of a rewritten change and the
// rewrite's notes.
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"

namespace vek::cli {

// "{glyph} {word} {8-digit id} #{12-digit hash}  {fourth}", styled for the output mode.
std::string rewrite_summary(std::string_view word, const ChangeId& id, const Hash& hash, std::string_view fourth);
// Each note on standard error as two blanks, the dimmed information glyph, a blank and the
// note: what a rewrite could not carry over is never dropped silently.
void print_rewrite_notes(const std::vector<std::string>& notes);
// The same as warnings (two blanks, the yellow warning glyph, a blank, the note): for the
// rewrites whose notes mean part of a change above could not be carried over as it was.
void print_rewrite_warnings(const std::vector<std::string>& notes);

}  // namespace vek::cli
