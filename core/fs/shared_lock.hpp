#pragma once
// Advisory locks that many processes may share or one may hold alone (flock): released by
// the kernel when the holder's descriptor closes, so a process that dies holds nothing.
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/fs/fs.hpp"

namespace vek::fs {

class FlockGuard {
 public:
  enum class Mode { Shared, Exclusive };

  FlockGuard(FlockGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FlockGuard& operator=(FlockGuard&& o) noexcept;
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;
  ~FlockGuard();

  // Takes the lock on `path` (created when missing), polling for at most `max_wait` while
  // another process holds it in a conflicting mode. None when the wait ran out.
  [[nodiscard]] static IoResult<std::optional<FlockGuard>> acquire(const Path& path, Mode mode,
                                                                   std::chrono::milliseconds max_wait);
  // Takes the lock on the directory `dir` itself, alone, without waiting: none while another
  // process holds it. Nothing is written in the directory.
  [[nodiscard]] static IoResult<std::optional<FlockGuard>> try_directory(const Path& dir);

 private:
  explicit FlockGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vek::fs
