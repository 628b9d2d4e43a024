#include "core/process/git_command.hpp"

#include <cerrno>
#include <system_error>

namespace vek::process {

namespace {

// Each of these makes git work on another repository than the one named by "-C".
constexpr const char* kRepositoryVariables[] = {
    "GIT_DIR",        "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES"};

}  // namespace

Result<Command> git_command(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto program = find_program("git");
  if (!program) return fail_msg("running git: " + IoError::from_errno(ENOENT).message);
  Command cmd;
  cmd.program = std::move(*program);
  // A repository's own configuration must not start a program behind our back (a file-system
  // monitor hook runs on status and on checkout).
  cmd.args = {"-c", "core.fsmonitor=false", "-C", dir.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = environment_without({std::begin(kRepositoryVariables), std::end(kRepositoryVariables)});
  // Without this, a DIR that is no repository sends git looking in the directories above it,
  // and it would work on whatever repository it finds there.
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  if (!ec && full.has_parent_path() && full != full.root_path())
    cmd.env.push_back("GIT_CEILING_DIRECTORIES=" + full.parent_path().string());
  return cmd;
}

}  // namespace vek::process
