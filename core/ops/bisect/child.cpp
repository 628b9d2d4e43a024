/*
 * Finds a program, spawns it in the given directory and blocks until it has ended. An empty word
 * list or a program that is not found returns an error before anything is spawned.
 */
#include "core/ops/bisect/child.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/process/process.hpp"

extern char** environ;

namespace vek::bisect {

namespace {

Error running(const std::string& program, int err) {
  return Error::msg("running " + program + ": " + std::strerror(err));
}

}  // namespace

Result<int> run_child(const std::vector<std::string>& words, const std::filesystem::path& cwd) {
  if (words.empty()) return fail_msg("running: no command given");
  const std::string& program = words.front();
  auto path = process::find_program(program);
  if (!path) return std::unexpected(running(program, ENOENT));
  std::vector<char*> argv;
  // The pointers borrow from `words`, which must stay unchanged until the spawn returns;
  // posix_spawn finds the end of the array by its null entry.
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // What we printed so far comes before what the command prints.
  std::fflush(nullptr);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number, while waitpid below sets errno.
  if (err != 0) return std::unexpected(running(program, err));
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) break;
    // A signal handled here can interrupt the wait; giving up then would leave the child unreaped.
    if (errno != EINTR) return std::unexpected(running(program, errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace vek::bisect
