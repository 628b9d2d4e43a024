/*
 * Opens a file or directory, hands the descriptor to a guard at once, then asks flock for the lock
 * without blocking, so each later return that does not move the guard out also closes the
 * descriptor. An error result means a system call failed, while an empty optional means the lock
 * is held elsewhere in a conflicting mode. The two functions differ in waiting: one polls up to a
 * deadline, the other gives up at the first conflict.
 */
#include "core/fs/shared_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vek::fs {

FlockGuard& FlockGuard::operator=(FlockGuard&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 behind, so the moved-from guard's destructor closes nothing.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FlockGuard::~FlockGuard() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the lock
}

IoResult<std::optional<FlockGuard>> FlockGuard::acquire(const Path& path, Mode mode,
                                                        std::chrono::milliseconds max_wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return io_fail(with_context(IoError::from_errno(errno), "open the lock " + path.string()));
  FlockGuard guard(fd);
  const int op = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  for (;;) {
    if (::flock(fd, op) == 0) return std::optional<FlockGuard>(std::move(guard));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return io_fail(with_context(IoError::from_errno(errno), "lock " + path.string()));
    // Checked only after a failed try, so a zero `max_wait` still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<FlockGuard>{};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

IoResult<std::optional<FlockGuard>> FlockGuard::try_directory(const Path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_fail(with_context(IoError::from_errno(errno), "open " + dir.string()));
  FlockGuard guard(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FlockGuard>(std::move(guard));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FlockGuard>{};
    return io_fail(with_context(IoError::from_errno(errno), "lock " + dir.string()));
  }
}

}  // namespace vek::fs
