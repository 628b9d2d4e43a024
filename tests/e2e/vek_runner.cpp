/*
 * Starts a program with posix_spawn and gathers its output, exit status and peak memory. Input,
 * errors and ordinary output pass through files in a TempDir that lives for one run, so large
 * output cannot block the child. A terminal is the exception and is read while the child runs. The
 * results are copied into RunResult before the directory is removed.
 */
#include "tests/e2e/vek_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vek::e2e {

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vek-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RunResult run_vek(const std::vector<std::string>& args, const RunOptions& opt) {
  TempDir io;
  std::string out_path = io.path() + "/out", err_path = io.path() + "/err", in_path = io.path() + "/in";
  {
    // The inner scope closes the stream, so the input is on disk before the child opens it.
    std::ofstream in(in_path, std::ios::binary);
    in << opt.stdin_data;
  }

  // The environment of the test run, without the variables that change styling unless asked.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (key == "NO_COLOR" || key == "LC_ALL" || key == "LC_CTYPE" || key == "LANG") continue;
    bool overridden = false;
    // Inherited entries named in opt.env are dropped, so a name never appears twice and nullopt
    // leaves it unset.
    for (const auto& [k, v] : opt.env) overridden |= k == key;
    if (!overridden) env.push_back(kv);
  }
  for (const auto& [k, v] : opt.env)
    if (v) env.push_back(k + "=" + *v);
  std::vector<char*> envp;
  // These pointers refer into env, which must not change until the spawn is done.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string program = opt.program.empty() ? std::string(VEK_BIN) : opt.program;
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int master = -1, pipe_w = -1;
  switch (opt.stdout_kind) {
    case StdoutKind::File:
      posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case StdoutKind::DevFull:
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
      break;
    case StdoutKind::Terminal: {
      master = posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
      posix_spawn_file_actions_addopen(&fa, 1, ptsname(master), O_WRONLY | O_NOCTTY, 0);
      break;
    }
    case StdoutKind::ClosedPipe: {
      // A pipe whose reading end is gone before the child writes.
      int fds[2];
      // Close-on-exec keeps the original descriptors out of the child; the copy made on descriptor
      // 1 does not carry the flag.
      if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      close(fds[0]);
      pipe_w = fds[1];
      posix_spawn_file_actions_adddup2(&fa, pipe_w, 1);
      break;
    }
  }
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());

  // The child starts with SIGPIPE ignored, as under many shells and runners; vek must restore it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  auto old = std::signal(SIGPIPE, SIG_IGN);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  std::signal(SIGPIPE, old);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pipe_w >= 0) close(pipe_w);
  // posix_spawn returns its error number directly, so errno is not consulted.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));

  RunResult r;
  if (master >= 0) {
    // Drain the terminal while the child runs so it never blocks on a full buffer.
    char buf[4096];
    while (true) {
      ssize_t n = read(master, buf, sizeof buf);
      // On Linux, reading a terminal whose other side has closed fails with EIO, so an error ends
      // the loop just as end of file does.
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    close(master);
  }
  int status = 0;
  struct rusage usage {};
  // Waiting comes after the drain, and wait4 reports the usage of this child alone.
  wait4(pid, &status, 0, &usage);
  r.max_rss_kb = usage.ru_maxrss;
  // An exit with 1 gives code 1 and signal 0; death by SIGPIPE leaves code at -1 and sets signal.
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (opt.stdout_kind == StdoutKind::File) r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

}  // namespace vek::e2e
