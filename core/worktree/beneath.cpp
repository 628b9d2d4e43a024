#include "core/worktree/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vek::repo {

void Fd::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<Bytes> read_fd(int fd) {
  struct ::stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return read_fd_sized(fd, static_cast<std::uint64_t>(st.st_size));
  Bytes out;
  std::uint8_t buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno(errno));
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

Result<Bytes> read_fd_sized(int fd, std::uint64_t size) {
  // Room for one byte more than expected: a read that comes back short of its room has met
  // the end of a regular file, so a file of the expected size takes one call.
  constexpr std::uint64_t kFirstRoomLimit = std::uint64_t{1} << 30;
  Bytes out(static_cast<std::size_t>(std::min(size, kFirstRoomLimit)) + 1);
  std::size_t len = 0;
  while (true) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno(errno));
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len < out.size()) break;
  }
  out.resize(len);
  return out;
}

std::optional<std::string> read_link_at(int dir_fd, const char* name, int& err) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dir_fd, name, buf.data(), buf.size());
    if (n < 0) {
      err = errno;
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<Fd> open_parent_beneath(int root_fd, std::string_view rel, std::string& name) {
  auto slash = rel.rfind('/');
  name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (slash == std::string_view::npos) return std::optional<Fd>(std::in_place, ::dup(root_fd));
  std::string parent(rel.substr(0, slash));
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root_fd, parent.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // Without openat2, test each component for a link by hand.
    Fd cur(::dup(root_fd));
    std::size_t start = 0;
    while (start <= parent.size()) {
      std::size_t end = parent.find('/', start);
      if (end == std::string::npos) end = parent.size();
      std::string part = parent.substr(start, end - start);
      if (part.empty() || part == "..") return std::nullopt;
      int next = ::openat(cur.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return std::nullopt;
      ::close(cur.fd);
      cur.fd = next;
      start = end + 1;
    }
    return std::optional<Fd>(std::in_place, std::exchange(cur.fd, -1));
  }
  if (fd < 0) return std::nullopt;
  return std::optional<Fd>(std::in_place, static_cast<int>(fd));
}

Beneath::Beneath(const std::filesystem::path& root) : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

bool Beneath::lstat(std::string_view rel, struct ::stat& st) const {
  std::string name;
  auto parent = open_parent_beneath(root_.fd, rel, name);
  if (!parent) {
    errno = ENOENT;
    return false;
  }
  return ::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<Bytes> Beneath::read(std::string_view rel) const {
  std::string name;
  auto parent = open_parent_beneath(root_.fd, rel, name);
  if (!parent) return std::unexpected(Error::from_errno(ENOENT));
  Fd fd(::openat(parent->fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) return std::unexpected(Error::from_errno(errno));
  return read_fd(fd.fd);
}

Result<std::string> Beneath::read_link(std::string_view rel) const {
  std::string name;
  auto parent = open_parent_beneath(root_.fd, rel, name);
  if (!parent) return std::unexpected(Error::from_errno(ENOENT));
  int err = 0;
  auto target = read_link_at(parent->fd, name.c_str(), err);
  if (!target) return std::unexpected(Error::from_errno(err));
  return std::move(*target);
}

}  // namespace vek::repo
