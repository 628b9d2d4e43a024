#pragma once
// Matches a command line against the command tree. Help, version and usage errors are not
// matches: they come back as the text to print, where to print it, and the exit code.
#include <string>
#include <variant>
#include <vector>

#include "cli/args/matches.hpp"
#include "cli/args/model.hpp"

namespace vek::cli::args {

struct ParseExit {
  int code = 0;
  std::string text;
  bool to_stderr = false;
};

using ParseOutcome = std::variant<Matches, ParseExit>;

// `argv` holds the arguments after the program's own name.
ParseOutcome parse(const CommandDef& root, const std::vector<std::string>& argv);

}  // namespace vek::cli::args
