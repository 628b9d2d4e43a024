// Cloning a Git subrepo, and the URLs a subrepo declaration may hand to a clone.
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/ops/subrepo/subrepo.hpp"
#include "core/process/git_command.hpp"
#include "core/util/quote.hpp"

namespace vek::subrepo {

Result<void> check_url(std::string_view url) {
  // The URL comes from `.vekmodules`, which is repository content: one that git or a clone would
  // read as an option must never reach a command line.
  if (url.empty()) return fail_msg("a subrepo URL must not be empty");
  if (url.front() == '-') return fail_msg(debug_quote(url) + " is not a repository URL or path");
  // A line break would also forge declarations when the URL is written into `.vekmodules`.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return fail_msg(debug_quote(url) + " is not a repository URL or path");
  return {};
}

std::string resolve_url(const std::filesystem::path& root, std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  // "host:path" (a colon before any slash) is an ssh address for git, not a path.
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon < url.find('/')) return std::string(url);
  const std::filesystem::path p{std::string(url)};
  if (p.is_absolute()) return std::string(url);
  return (root / p).lexically_normal().string();
}

std::expected<bool, std::string> git_clone(std::string_view url, const std::filesystem::path& dir,
                                           const std::optional<std::string>& branch, UrlFrom from) {
  std::vector<std::string> args{"clone", "-q"};
  // Joined to its option, a branch name that begins with "-" stays a value.
  if (branch) args.push_back("--branch=" + *branch);
  // "--": whatever the URL holds, git reads it as the URL.
  args.insert(args.end(), {"--", std::string(url), dir.string()});
  auto cmd = process::git_command(dir.parent_path(), args);
  if (!cmd) return std::unexpected(IoError::from_errno(ENOENT).message);
  // A declared URL was written by whoever wrote the declaration, not typed by the user: git must
  // not reach for transports (remote helpers, and local ones unless configured) that it allows
  // only on a user's own say.
  std::erase_if(cmd->env, [](const std::string& e) { return e.starts_with("GIT_PROTOCOL_FROM_USER="); });
  if (from == UrlFrom::Declaration) cmd->env.push_back("GIT_PROTOCOL_FROM_USER=0");
  pid_t pid = 0;
  // git talks to the user directly: its errors and any prompt are its own.
  if (int rc = process::spawn_with_streams(*cmd, 0, 1, 2, &pid); rc != 0)
    return std::unexpected(IoError::from_errno(rc).message);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno).message);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vek::subrepo
