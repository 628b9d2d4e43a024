/*
 * Collects the input in pieces of up to 64 KiB until its end; a read interrupted by a signal is
 * repeated, and another error discards what had arrived.
 */
#include "cli/read_input.hpp"

#include <unistd.h>

#include <cerrno>

namespace vek::cli {

std::expected<std::string, IoError> read_all(int fd) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace vek::cli
