#pragma once
// The help page, the usage line and the usage-error text of a command.
#include <string>
#include <vector>

#include "cli/args/model.hpp"

namespace vek::cli::args {

// One level of the tree as the renderers see it: the command, its full name ("vek bookmark
// create") and the global arguments it inherits from the root.
struct Level {
  const CommandDef* cmd;
  std::string path;
  std::vector<const ArgDef*> globals;
  bool is_root = false;
};

// How an argument is named in messages: "--max-blob <MAX_BLOB>", "<URL>", "[DEST]", "--json".
std::string arg_display(const ArgDef& a);
std::string usage_line(const Level& level);
// " [default: x] [possible values: a, b]" after an argument's help, in help pages and man pages.
std::string spec_suffix(const ArgDef& a);
std::string render_help(const Level& level);

// "error: {message}", context lines, an optional tip, the usage line and the closing hint.
std::string render_usage_error(const std::string& message, const std::vector<std::string>& context,
                               const std::string& tip, const std::string& usage);

// The automatic `help` subcommand as a command of its own, for `vek help help`.
CommandDef help_command();
inline constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

}  // namespace vek::cli::args
