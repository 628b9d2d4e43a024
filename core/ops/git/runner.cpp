#include "core/ops/git/runner.hpp"

#include <cerrno>
#include <system_error>

#include "core/util/utf8.hpp"

namespace vek::git {

namespace {

// Each of these makes git work on another repository than the one named by "-C".
constexpr const char* kRepositoryVariables[] = {
    "GIT_DIR",        "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES"};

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
  auto program = process::find_program("git");
  if (!program) return fail_msg("running git: " + IoError::from_errno(ENOENT).message);
  process::Command cmd;
  cmd.program = std::move(*program);
  // A repository's own configuration must not start a program behind our back.
  cmd.args = {"-c", "core.fsmonitor=false", "-C", dir.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = process::environment_without({std::begin(kRepositoryVariables), std::end(kRepositoryVariables)});
  // Without this, a DIR that is no repository sends git looking in the directories above it,
  // and it would write into whatever repository it finds there.
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  if (!ec && full.has_parent_path() && full != full.root_path())
    cmd.env.push_back("GIT_CEILING_DIRECTORIES=" + full.parent_path().string());
  return cmd;
}

Result<std::string> run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto cmd = command(dir, args);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  auto out = process::run(*cmd);
  if (!out) return fail_msg("running git: " + out.error().io.message);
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
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
      case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\': return false;
      default: break;
    }
  }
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
