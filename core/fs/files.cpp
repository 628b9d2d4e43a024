/*
 * Reads whole files into strings and replaces a file by writing a temporary one beside it and
 * renaming it over the old. Failures travel as errno up to the function that knows the path, which
 * turns them into an Error. Cleanup calls can overwrite errno, so it is copied before them.
 */
#include "core/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/random.hpp"

namespace vek::repo {

namespace fs = std::filesystem;

Error io_error(std::string_view what, const fs::path& path, int err) {
  return Error::from_io(IoError::at(err, what, path.string()));
}

bool write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero bytes written sets no errno, and looping on it might never end.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// The whole file through a buffer of `size` bytes; with `short_is_end`, a read short of a full
// buffer is taken as the end, which holds for the regular files we replace whole.
Result<std::string> read_through(const fs::path& path, char* buf, std::size_t size, bool short_is_end) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("read", path, errno));
  std::string out;
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(io_error("read", path, err));
    }
    out.append(buf, static_cast<std::size_t>(n));
    // With a 4096-byte buffer and short_is_end, a 1000-byte file ends after one read; one of
    // exactly 4096 bytes needs a second, which returns 0.
    if (n == 0 || (short_is_end && static_cast<std::size_t>(n) < size)) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  char buf[16384];
  return read_through(path, buf, sizeof buf, false);
}

Result<std::string> read_small_file(const fs::path& path) {
  char buf[4096];
  return read_through(path, buf, sizeof buf, true);
}

namespace {

bool fsync_retry(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

Result<void> write_private(const fs::path& path, ByteView contents) {
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent, which open() would reject.
  if (dir.empty()) dir = ".";
  // Same directory as the target, so the rename stays within one file system.
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + random::hex(6));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error("write", path, errno));
  // The order matters: contents are synced before the rename, so a crash cannot leave the final
  // name on data that never reached the disk.
  if (!write_all(fd, contents) || !fsync_retry(fd) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(io_error("write", path, err));
  }
  ::close(fd);
  // The rename itself is durable only once the directory is synced. An error from here on means
  // the new contents are already in place under the final name.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(io_error("sync the directory of", path, errno));
  bool ok = fsync_retry(dfd);
  int err = errno;
  ::close(dfd);
  if (!ok) return std::unexpected(io_error("sync the directory of", path, err));
  return {};
}

// A missing path or a failed stat also gives false.
bool is_regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vek::repo
