/*
 * Reads metadata, content, digests and link targets of paths below a root directory held open as a
 * descriptor. The Beneath methods that take a path first open its parent directory, then act on
 * the last component relative to that descriptor; read and digest go through open for this. Fd
 * owns each descriptor and closes it when it leaves scope.
 */
#include "core/worktree/beneath.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error/try.hpp"
#include "core/store/blob_hash.hpp"

namespace vek::repo {

void Fd::reset() {
  if (fd >= 0) ::close(fd);
  // Without this, the destructor after an explicit reset would close the number again, perhaps by
  // then another file's.
  fd = -1;
}

Result<FileDigest> digest_fd(fs::FileSystem& fs, int fd) {
  FileDigest out;
  hash::Hasher h;
  auto read = read_pieces(fs, fd, [&](ByteView piece) {
    h.update(piece);
    // Counted from the bytes hashed, not from metadata, so length and digest describe the same
    // content.
    out.length += piece.size();
    return true;
  });
  if (!read) return std::unexpected(Error::from_io(std::move(read.error())));
  out.digest = h.finalize();
  return out;
}

Result<Bytes> read_fd(fs::FileSystem& fs, int fd) {
  struct ::stat st;
  // Only a regular file's short read may be taken as its end; anything else is read until a call
  // returns 0.
  if (fs.stat_handle(fd, st) && S_ISREG(st.st_mode))
    return read_fd_sized(fs, fd, static_cast<std::uint64_t>(st.st_size));
  Bytes out;
  std::uint8_t buf[65536];
  while (true) {
    const long n = fs.read_handle(fd, buf);
    if (n < 0) return std::unexpected(Error::from_errno(errno));
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

Result<Bytes> read_fd_sized(fs::FileSystem& fs, int fd, std::uint64_t size) {
  // Room for one byte more than expected: a read that comes back short of its room has met
  // the end of a regular file, so a file of the expected size takes one call.
  constexpr std::uint64_t kFirstRoomLimit = std::uint64_t{1} << 30;
  // The limit bounds only the first allocation, and the extra byte keeps the buffer non-empty so
  // that doubling works. With size 10 and 30 bytes present, the room goes 11, 22, 44, and the read
  // that stops at 30 ends the loop.
  Bytes out(static_cast<std::size_t>(std::min(size, kFirstRoomLimit)) + 1);
  std::size_t len = 0;
  while (true) {
    if (len == out.size()) out.resize(out.size() * 2);
    const long n = fs.read_handle(fd, std::span<std::uint8_t>(out.data() + len, out.size() - len));
    if (n < 0) return std::unexpected(Error::from_errno(errno));
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len < out.size()) break;
  }
  out.resize(len);
  return out;
}

std::optional<Fd> open_parent_beneath(fs::FileSystem& fs, int root_fd, std::string_view rel, std::string& name) {
  int fd = fs.open_parent_beneath(root_fd, rel, name);
  if (fd < 0) return std::nullopt;
  return std::optional<Fd>(std::in_place, fd);
}

Beneath::Beneath(fs::FileSystem& fs, const std::filesystem::path& root) : fs_(&fs), root_(fs.open_dir_handle(root)) {}

bool Beneath::lstat(std::string_view rel, struct ::stat& st) const {
  std::string name;
  auto parent = open_parent_beneath(*fs_, root_.fd, rel, name);
  if (!parent) {
    errno = ENOENT;
    return false;
  }
  return fs_->stat_at(parent->fd, name.c_str(), st);
}

Result<Fd> Beneath::open(std::string_view rel) const {
  std::string name;
  auto parent = open_parent_beneath(*fs_, root_.fd, rel, name);
  if (!parent) return std::unexpected(Error::from_errno(ENOENT));
  Fd fd(fs_->open_read_at(parent->fd, name.c_str()));
  // The error is built from errno before `parent` is closed on return, since that close could
  // change it.
  if (fd.fd < 0) return std::unexpected(Error::from_errno(errno));
  return fd;
}

Result<Bytes> Beneath::read(std::string_view rel) const {
  VEK_TRY(auto fd, open(rel));
  return read_fd(*fs_, fd.fd);
}

Result<FileDigest> Beneath::digest(std::string_view rel) const {
  VEK_TRY(auto fd, open(rel));
  return digest_fd(*fs_, fd.fd);
}

Result<std::string> Beneath::read_link(std::string_view rel) const {
  std::string name;
  auto parent = open_parent_beneath(*fs_, root_.fd, rel, name);
  if (!parent) return std::unexpected(Error::from_errno(ENOENT));
  int err = 0;
  auto target = fs_->read_link_at(parent->fd, name.c_str(), err);
  if (!target) return std::unexpected(Error::from_errno(err));
  return std::move(*target);
}

}  // namespace vek::repo
