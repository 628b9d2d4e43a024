// Cloning a Git subrepo, and the URLs a subrepo declaration may hand to a clone.
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/ops/subrepo/subrepo.hpp"
#include "core/process/git_command.hpp"
#include "core/util/quote.hpp"
#include "core/util/text_lines.hpp"
#include "core/util/utf8.hpp"

namespace vek::subrepo {

namespace {

// git's error output as one line: its non-empty lines without "fatal: ", joined by "; ".
std::string git_error_lines(const Bytes& err) {
  std::string out;
  util::for_each_line(utf8::lossy(as_text(err)), [&](std::string_view line) {
    line = utf8::trim(line);
    if (line.starts_with("fatal: ")) line.remove_prefix(7);
    if (line.empty()) return;
    if (!out.empty()) out += "; ";
    out += line;
  });
  return out;
}

}  // namespace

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

std::expected<GitClone, std::string> git_clone(std::string_view url, const std::filesystem::path& dir,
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
  if (from == UrlFrom::Declaration) {
    cmd->env.push_back("GIT_PROTOCOL_FROM_USER=0");
    // Cloned while the update's spinner draws: git's words, kept, go on the subrepo's line
    // instead of into the spinner's. Prompts for credentials go to the terminal, not here.
    cmd->max_output = 64u << 10;
    auto ran = process::run(*cmd);
    if (!ran) return std::unexpected(ran.error().io.message);
    return GitClone{ran->success(), git_error_lines(ran->err)};
  }
  pid_t pid = 0;
  // git talks to the user directly: its errors and any prompt are its own.
  if (int rc = process::spawn_with_streams(*cmd, 0, 1, 2, &pid); rc != 0)
    return std::unexpected(IoError::from_errno(rc).message);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno).message);
  }
  return GitClone{WIFEXITED(status) && WEXITSTATUS(status) == 0, {}};
}

std::optional<std::string> file_transport_hint(std::string_view git_says) {
  if (git_says.find("transport 'file' not allowed") == std::string_view::npos) return std::nullopt;
  return "git clones a local path named in .vekmodules only when you allow it: "
         "git config --global protocol.file.allow always";
}

}  // namespace vek::subrepo
