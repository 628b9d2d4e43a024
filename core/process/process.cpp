/*
 * Starts programs with posix_spawn and, in run, feeds and drains their three pipes from a single
 * thread. A poll loop writes input and collects both outputs as each pipe becomes ready, and the
 * child is reaped only once that loop is over. Pipe ends belong to Pipe objects until the loop
 * takes them over as plain descriptors, where -1 means closed. The helpers prepare a Command: one
 * filters the environment, the other looks a program up in PATH.
 */
#include "core/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

extern char** environ;

namespace vek::process {

namespace {

// Owns both ends of a pipe. Closing sets an end to -1, so each close method may be called again
// and the destructor closes just what is left.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() { close_both(); }
  void close_both() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  bool open() {
    int fds[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile. The
    // copies dup2 makes on 0, 1 and 2 do not carry the flag, so the child keeps its streams.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// Blocks SIGPIPE in this thread while the child's input is written, and consumes a SIGPIPE
// that our own write raised, so a hook that exits without reading cannot end this process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembered so that the destructor leaves alone a SIGPIPE that was waiting before this guard
    // existed.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    // Comes last: unblocking before the signal was taken would deliver it.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_epipe() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// One thread serves all three pipes. A blocking write could wait for a child that is itself
// waiting for us to empty its output, and neither would move on.
void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads until the pipe is empty for now, or closes fd and sets it to -1 in the caller, which takes
// it out of the poll loop.
void drain(int& fd, Bytes& into, bool& truncated, std::size_t cap) {
  std::uint8_t buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Bytes beyond the cap are still read, so that the child does not stall on a full pipe. With
      // a cap of 10, 8 bytes stored and 5 read, room is 2: two are kept and truncated is set.
      std::size_t room = into.size() < cap ? cap - into.size() : 0;
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      into.insert(into.end(), buf, buf + take);
      if (take < static_cast<std::size_t>(n)) truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    ::close(fd);  // end of stream, or an error we cannot recover from
    fd = -1;
    return;
  }
}

}  // namespace

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Entries without "=" or with an empty name are left out.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    bool dropped = false;
    for (const auto& n : names)
      if (name == n) dropped = true;
    // The first entry of a name is kept: of "A=1" and "A=2" only "A=1" goes on.
    if (dropped || seen.contains(name)) continue;
    seen.emplace(name);
    out.emplace_back(entry);
  }
  return out;
}

int spawn_with_streams(const Command& command, int in_fd, int out_fd, int err_fd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child carries these actions out in the order they are added. The streams must be in place
  // on 0 to 2 before everything from 3 up is closed, as the pipe ends themselves are usually among
  // those.
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The change happens before the program is executed, so a relative program path is resolved from
  // the new directory.
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

  // The child starts with default signal handling and nothing blocked, whatever this process set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  argv_store.push_back(command.program.string());
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv, envp;
  // The pointers are taken only once argv_store is complete, since growing the vector would move
  // the strings and leave them dangling. Both arrays must end in a null pointer.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = command.env;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The error comes back as the result and not through errno. No search of PATH takes place,
  // unlike with posix_spawnp.
  int rc = posix_spawn(pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

std::expected<Outcome, Failure> run(const Command& command) {
  auto fail = [](FailureKind kind, int err) { return std::unexpected(Failure{kind, IoError::from_errno(err)}); };
  Pipe in, out, err;
  // errno is read for the result before the destructors close the pipes already opened.
  if (!in.open() || !out.open() || !err.open()) return fail(FailureKind::Start, errno);

  pid_t pid;
  int rc = spawn_with_streams(command, in.read, out.write, err.write, &pid);
  if (rc != 0) return fail(FailureKind::Start, rc);
  // The child has its own copies of these ends. If we kept the write ends, its outputs would never
  // reach their end; if we kept the read end, a write after it closed its input would not fail
  // with EPIPE.
  in.close_read();
  out.close_write();
  err.close_write();

  Outcome result;
  {
    SigpipeGuard guard;
    int in_fd = in.write, out_fd = out.read, err_fd = err.read;
    // Without this the Pipe destructors would close the same numbers a second time, when they may
    // already stand for other files.
    in.write = out.read = err.read = -1;  // closed below as each stream ends
    set_nonblock(in_fd);
    set_nonblock(out_fd);
    set_nonblock(err_fd);
    std::size_t written = 0;
    // Closed at once, so a child that reads its input sees the end right away.
    if (command.input.empty()) {
      ::close(in_fd);
      in_fd = -1;
      result.input_complete = true;
    }
    // The streams decide when this ends, not the child's exit: it goes on until the input is
    // closed and both outputs have ended or failed.
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
      pollfd fds[3];
      int n = 0;
      int in_at = -1, out_at = -1, err_at = -1;
      // Only open descriptors are listed, and each *_at holds the slot used, or -1. Once the input
      // is closed, out_at is 0, err_at is 1 and n is 2.
      if (in_fd >= 0) fds[in_at = n++] = {in_fd, POLLOUT, 0};
      if (out_fd >= 0) fds[out_at = n++] = {out_fd, POLLIN, 0};
      if (err_fd >= 0) fds[err_at = n++] = {err_fd, POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;  // cannot wait on the pipes: close them and reap the child
      }
      // Tests for any event and not just POLLOUT, because a reader that has gone shows up as an
      // error event; the write then finds out why.
      if (in_at >= 0 && fds[in_at].revents != 0) {
        while (written < command.input.size()) {
          // Starts where the last write stopped. If the pipe takes 65536 of 100000 bytes, the next
          // write gives EAGAIN, and after another poll it goes on at offset 65536.
          ssize_t w = ::write(in_fd, command.input.data() + written, command.input.size() - written);
          if (w > 0) {
            written += static_cast<std::size_t>(w);
            continue;
          }
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && errno == EPIPE) guard.note_epipe();
          if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) result.input_error = errno;
          break;
        }
        bool would_block = written < command.input.size() && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (written == command.input.size()) result.input_complete = true;
        if (!would_block) {
          ::close(in_fd);
          in_fd = -1;
        }
      }
      if (out_at >= 0 && fds[out_at].revents != 0) drain(out_fd, result.out, result.out_truncated, command.max_output);
      if (err_at >= 0 && fds[err_at].revents != 0) drain(err_fd, result.err, result.err_truncated, command.max_output);
    }
    // Only leaving the loop through a failed poll can leave descriptors open here.
    for (int fd : {in_fd, out_fd, err_fd})
      if (fd >= 0) ::close(fd);
  }

  int status = 0;
  // Waiting before the outputs were drained could hang, as a child blocked on a full pipe never
  // exits.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(FailureKind::Wait, errno);
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is returned without a look at the file, so a missing one shows up only
  // when it is started.
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  // The "<=" lets an empty last entry have its turn. In "/a:/b", of size 5, pos goes 0, 3, 6 and
  // the loop ends.
  while (pos <= dirs.size()) {
    std::size_t end = dirs.find(':', pos);
    if (end == std::string_view::npos) end = dirs.size();
    std::string_view dir = dirs.substr(pos, end - pos);
    // An empty entry means the current directory; it is skipped, so that a program dropped
    // into the working copy is never run in place of the real one.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st;
      // Directories usually pass the X_OK test too, so the regular-file test is needed. stat
      // follows symbolic links, so a link to a program counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace vek::process
