// vek op log: the operations from the head back along first parents, newest first.
#include <iostream>
#include <string>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "cli/ui/time.hpp"

namespace vek::cli {
namespace {

// The first line of the description, up to an escaped line break ("\n" as two characters)
// that a quoted multi-line message leaves in it.
std::string_view short_description(std::string_view command) {
  std::string_view first = ui::subject_line(command);
  return first.substr(0, first.find("\\n"));
}

}  // namespace

Outcome op_log(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto ops = repo->op_log();
  if (!ops) return std::unexpected(Report::from(ops.error()));
  if (json) {
    std::cout << json_ops(*ops) << "\n";
    return 0;
  }
  std::string out;
  for (std::size_t i = 0; i < ops->size(); ++i) {
    const auto& [id, op] = (*ops)[i];
    bool current = i == 0;
    std::string description = ui::escape_controls(short_description(op.command));
    out += current ? ui::green(ui::glyph(ui::glyphs::kCurrentOp)) : ui::dim(ui::glyph(ui::glyphs::kNode));
    out += " " + ui::dim(id.to_hex_prefix(12)) + ui::separator() +
           ui::dim(ui::pad_right(ui::relative_time(op.hlc.wall_ms), 16)) + "  " +
           (current ? ui::bold(description) : description) + "\n";
  }
  std::cout << out;
  return 0;
}

}  // namespace vek::cli
