/*
 * Runs git to its end and turns its output into text or an error, and checks reference names
 * without calling git.
 */
#include "core/ops/git/runner.hpp"

#include "core/process/git_command.hpp"
#include "core/util/utf8.hpp"

namespace vek::git {

namespace {

// Joins without quoting, for messages only.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

std::string output_text(const Bytes& bytes) { return std::string(utf8::trim(utf8::lossy(as_text(bytes)))); }

Result<process::Command> command(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return process::git_command(dir, args);
}

Result<std::string> run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto cmd = command(dir, args);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  auto out = process::run(*cmd);
  if (!out) return fail_msg("running git: " + out.error().io.message);
  // The arguments appear in full, so a caller that passes a URL must clean the error itself.
  if (!out->success()) return fail_msg("git " + joined(args) + " failed: " + output_text(out->err));
  return output_text(out->out);
}

bool is_ref_name(std::string_view name) {
  if (name.empty() || name == "@" || name.front() == '-' || name.front() == '/' || name.back() == '/' ||
      name.back() == '.')
    return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos)
    return false;
  // Unsigned, so bytes of 0x80 and above do not turn negative and fail the control test; UTF-8
  // names pass.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
      case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\': return false;
      default: break;
    }
  }
  // Each part between slashes is tested alone: "a/b.lock" yields "a", then "b.lock", which is
  // refused. After the last part start is size + 1, which ends the loop.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.starts_with('.') || part.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace vek::git
