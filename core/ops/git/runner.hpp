#pragma once
// Running the `git` program for the Git bridge: every Git repository is reached through a git
// child, never read or written by us directly.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/process/process.hpp"
#include "core/util/bytes.hpp"

namespace vek::git {

// `git -C DIR ...` as a command: git found on PATH, the variables that would point it at
// another repository removed from its environment, and discovery stopped above DIR, so that
// DIR is the repository or nothing is. Standard input is empty unless the caller fills it.
[[nodiscard]] Result<process::Command> command(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Runs `git -C DIR ARGS` to its end; its standard output, trimmed. "running git: {}" when it
// cannot start, "git {ARGS} failed: {standard error}" when it does not succeed.
[[nodiscard]] Result<std::string> run(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Git's output as text: invalid UTF-8 replaced, white space trimmed at both ends.
std::string output_text(const Bytes& bytes);

// A name that may follow "refs/heads/" or "refs/tags/": Git's rules for reference names, and
// no leading "-", so it can never be read as an option.
bool is_ref_name(std::string_view name);

}  // namespace vek::git
