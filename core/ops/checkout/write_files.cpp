#include "core/ops/checkout/write_files.hpp"
#include "core/fs/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "core/store/blob_hash.hpp"
#include "core/worktree/beneath.hpp"
#include "core/worktree/path_locks.hpp"
#include "core/repo/repo.hpp"
#include "core/tree/tree_view.hpp"

namespace vek::checkout {

namespace stdfs = std::filesystem;

namespace {

constexpr mode_t kExecBits = 0111;
constexpr mode_t kWriteBits = 0222;

Error os_error(int err) { return Error::from_errno(err); }

// Calls `each` with every component of the path and whether it is the last one.
template <class F>
void for_components(std::string_view path, F&& each) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view part = path.substr(start, last ? std::string_view::npos : slash - start);
    if (!each(part, start, last)) return;
    if (last) return;
    start = slash + 1;
  }
}

bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The umask of the process, read once: checkouts write many files and the umask does not
// change under a running command.
mode_t process_umask() {
  static const mode_t mask = repo::current_umask();
  return mask;
}

// What a directory tree holds, looked at without following links.
struct TreeScan {
  bool nested = false;  // a ".vek" or ".git" entry somewhere inside
  int unreadable = 0;   // the errno of a directory that could not be read
};

void scan_tree(const std::string& dir, TreeScan& scan) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    scan.unreadable = errno;
    return;
  }
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (tree::is_reserved_name(name)) {
      scan.nested = true;
      break;
    }
    std::string child = dir + "/" + std::string(name);
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) subdirs.push_back(std::move(child));
  }
  ::closedir(d);
  for (const auto& s : subdirs) {
    if (scan.nested) return;
    scan_tree(s, scan);
  }
}

// Removes everything below the directory, deepest first.
Result<void> remove_all_below(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(os_error(errno));
  std::vector<std::pair<std::string, bool>> children;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = dir + "/" + std::string(name);
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    children.emplace_back(std::move(child), is_dir);
  }
  ::closedir(d);
  for (const auto& [child, is_dir] : children) {
    if (is_dir) {
      if (auto r = remove_all_below(child); !r) return r;
      if (::rmdir(child.c_str()) != 0) return std::unexpected(os_error(errno));
    } else if (::unlink(child.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(os_error(errno));
    }
  }
  return {};
}

u128 stat_mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(st.st_mtim.tv_nsec);
}

// True when the file holds exactly these bytes. Compared piece by piece: no buffer of the
// whole file, and an early stop at the first difference.
bool same_content(const std::string& full, ByteView bytes) {
  int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::uint8_t> buf(std::min(kPiece, bytes.size() + 1));
  std::size_t done = 0;
  bool same = true;
  while (same && done < bytes.size()) {
    std::size_t n = std::min(buf.size(), bytes.size() - done);
    if (!read_exact(fd, buf.data(), n) || !std::equal(buf.begin(), buf.begin() + n, bytes.begin() + done))
      same = false;
    done += n;
  }
  if (same) {
    // The file must end where the bytes end (it may have grown since its size was read).
    std::uint8_t extra;
    ssize_t n;
    do n = ::read(fd, &extra, 1);
    while (n < 0 && errno == EINTR);
    same = n == 0;
  }
  ::close(fd);
  return same;
}

}  // namespace

Result<void> check_path_syntax(std::string_view path) {
  std::optional<Error> refusal;
  for_components(path, [&](std::string_view part, std::size_t, bool) {
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      refusal = Error::msg("refusing unsafe path " + std::string(path));
      return false;
    }
    if (tree::is_reserved_name(part)) {
      refusal = Error::msg("refusing to write inside " + std::string(part) + ": " + std::string(path));
      return false;
    }
    return true;
  });
  if (refusal) return std::unexpected(std::move(*refusal));
  return {};
}

Result<stdfs::path> safe_path(const stdfs::path& root, std::string_view path) {
  if (auto r = check_path_syntax(path); !r) return std::unexpected(r.error());
  std::string full = root.native();
  std::optional<Error> refusal;
  for_components(path, [&](std::string_view part, std::size_t, bool last) {
    full += '/';
    full += part;
    if (last) return true;
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      refusal = Error::msg("refusing to write through symlink " + full);
      return false;
    }
    return true;
  });
  if (refusal) return std::unexpected(std::move(*refusal));
  return stdfs::path(std::move(full));
}

// ---- Writer

Writer::Writer(stdfs::path root, bool exec_bits)
    : root_(std::move(root)), root_text_(root_.native()), umask_(process_umask()), exec_bits_(exec_bits) {}

Result<std::string> Writer::prepare(std::string_view path, bool create_parents) {
  if (auto r = check_path_syntax(path); !r) return std::unexpected(r.error());
  std::string full = root_text_;
  std::optional<Error> failure;
  bool missing = false;  // a component is known not to exist: everything below is missing too
  for_components(path, [&](std::string_view part, std::size_t start, bool last) {
    full += '/';
    full += part;
    if (last) return true;
    std::string rel(path.substr(0, start + part.size()));
    if (!missing && dirs_.contains(rel)) return true;
    if (!missing) {
      struct stat st;
      if (::lstat(full.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
          failure = Error::msg("refusing to write through symlink " + full);
          return false;
        }
        if (S_ISDIR(st.st_mode)) {
          dirs_.insert(std::move(rel));
          return true;
        }
        if (!create_parents) return true;
        // A file stands where a directory belongs: creating below it cannot work.
        failure = os_error(ENOTDIR);
        return false;
      }
      missing = true;
    }
    if (!create_parents) return true;
    if (::mkdir(full.c_str(), 0777) != 0) {
      int err = errno;
      struct stat st;
      // Created meanwhile by someone else: fine only when it is a real directory.
      if (!(err == EEXIST && ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        failure = os_error(err);
        return false;
      }
    }
    dirs_.insert(std::move(rel));
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return full;
}

void Writer::forget_below(std::string_view rel) {
  if (dirs_.empty()) return;
  std::string prefix = std::string(rel) + "/";
  std::erase_if(dirs_, [&](const std::string& d) { return d == rel || d.starts_with(prefix); });
}

Result<stdfs::path> Writer::safe_path(std::string_view path) {
  auto full = prepare(path, false);
  if (!full) return std::unexpected(full.error());
  return stdfs::path(std::move(*full));
}

Result<void> Writer::write_file(std::string_view path, ByteView bytes, bool executable) {
  auto r = write(path, bytes, executable, false);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<bool> Writer::write_file_unless_same(std::string_view path, ByteView bytes, bool executable) {
  return write(path, bytes, executable, true);
}

Result<bool> Writer::write(std::string_view path, ByteView bytes, bool executable, bool unless_same) {
  auto prepared = prepare(path, true);
  if (!prepared) return std::unexpected(prepared.error());
  auto r = write_prepared(*prepared, bytes, executable, unless_same, true);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->replaced_directory) forget_below(path);
  return r->wrote;
}

Result<bool> Writer::write_streamed_unless_same(std::string_view path, const StreamedContent& content,
                                                bool executable) {
  auto prepared = prepare(path, true);
  if (!prepared) return std::unexpected(prepared.error());
  Body body{content.size,
            [&](const std::string& full) {
              repo::Fd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
              return fd.fd >= 0 && content.held_by(fd.fd);
            },
            [&](int fd) {
              return content.pieces([fd](ByteView piece) -> Result<void> {
                if (!repo::write_all(fd, piece)) return std::unexpected(os_error(errno));
                return {};
              });
            }};
  auto r = write_body(*prepared, body, executable, true, true);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->replaced_directory) forget_below(path);
  return r->wrote;
}

Result<std::string> Writer::prepare_parents(std::string_view path) { return prepare(path, true); }

Result<WriteOutcome> Writer::write_prepared(const std::string& full, ByteView bytes, bool executable, bool unless_same,
                                            bool may_remove_directory) const {
  const Body body{bytes.size(), [bytes](const std::string& at) { return same_content(at, bytes); },
                  [bytes](int fd) -> Result<void> {
                    if (!repo::write_all(fd, bytes)) return std::unexpected(os_error(errno));
                    return {};
                  }};
  return write_body(full, body, executable, unless_same, may_remove_directory);
}

Result<WriteOutcome> Writer::write_prepared_from(const std::string& full, int source, std::uint64_t size,
                                                 const Hash& expected, bool executable, bool unless_same,
                                                 bool may_remove_directory, Hash& digest) const {
  const Body body{size,
                  [&](const std::string& at) {
                    repo::Fd fd(::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                    if (fd.fd < 0) return false;
                    auto held = repo::digest_fd(fs::posix(), fd.fd);
                    if (!held || held->digest != expected) return false;
                    digest = held->digest;
                    return true;
                  },
                  [&](int fd) -> Result<void> {
                    if (::lseek(source, 0, SEEK_SET) != 0) return std::unexpected(os_error(errno));
                    hash::Hasher h;
                    bool written = true;
                    auto read = repo::read_pieces(fs::posix(), source, [&](ByteView window) {
                      h.update(window);
                      return written = repo::write_all(fd, window);
                    });
                    if (!written) return std::unexpected(os_error(errno));
                    if (!read) return std::unexpected(Error::from_io(std::move(read.error())));
                    digest = h.finalize();
                    return {};
                  }};
  return write_body(full, body, executable, unless_same, may_remove_directory);
}

Result<WriteOutcome> Writer::move_prepared(const std::string& full, const std::string& source, bool executable) const {
  if (::rename(source.c_str(), full.c_str()) != 0) return std::unexpected(os_error(errno));
  const mode_t mode = 0666 & ~umask_;
  const mode_t wanted = executable ? (mode | 0100 | (kExecBits & ~umask_)) : mode;
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  // A text set aside keeps the mode it had in the working copy, mostly the one wanted; a
  // change of mode leaves the size and time the manifest records as they are.
  if ((st.st_mode & 07777) != wanted && ::chmod(full.c_str(), wanted) != 0) return std::unexpected(os_error(errno));
  WriteOutcome out;
  out.wrote = true;
  out.stat = FileStat{static_cast<std::uint64_t>(st.st_size), stat_mtime_ns(st)};
  return out;
}

Result<WriteOutcome> Writer::write_body(const std::string& full, const Body& body, bool executable, bool unless_same,
                                        bool may_remove_directory) const {
  WriteOutcome out;
  // Most files a checkout writes are new: creating one outright saves looking first. Anything
  // already there (a file, a link, a directory) is looked at as below.
  if (int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); fd >= 0)
    return write_open(fd, body, executable, 0666 & ~umask_, out);
  else if (errno != EEXIST)
    return std::unexpected(os_error(errno));
  struct stat st;
  bool exists = ::lstat(full.c_str(), &st) == 0;
  if (unless_same && exists && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == body.size &&
      (!exec_bits_ || ((st.st_mode & kExecBits) != 0) == executable) && body.same(full)) {
    out.stat = FileStat{static_cast<std::uint64_t>(st.st_size), stat_mtime_ns(st)};
    return out;
  }
  // Anything but a regular file is replaced, not written through: a link could lead outside
  // the working copy, and a pipe would keep the open waiting for a reader forever.
  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      if (!may_remove_directory) {
        out.directory_in_the_way = true;
        return out;
      }
      if (auto r = remove_tree(full, full); !r) return std::unexpected(std::move(r.error()));
      out.replaced_directory = true;
    } else if (::unlink(full.c_str()) != 0) {
      return std::unexpected(os_error(errno));
    }
    exists = false;
  }
  mode_t mode = 0;
  if (exists) {
    mode = st.st_mode & 07777;
    if ((mode & 0200) == 0) {
      // A read-only file (a lockable one, say) is overwritten: give it the write bits the
      // umask allows, and always the owner's, without which it cannot be opened.
      mode |= 0200 | (kWriteBits & ~umask_);
      if (::chmod(full.c_str(), mode) != 0) return std::unexpected(os_error(errno));
    }
  } else {
    mode = 0666 & ~umask_;
  }

  // O_NOFOLLOW: a link that appeared since the check is never written through. A file that
  // exists is written over from its start and cut to the new length after, not truncated to
  // nothing first: on ext4 a file truncated to nothing and written again is flushed to the disk
  // when it is closed, which costs a checkout some hundred microseconds a file. It stays the
  // same file, written in place, as with truncation. O_NONBLOCK: a pipe put in its place
  // since the check makes the open fail at once instead of waiting.
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (exists ? 0 : O_TRUNC), 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  return write_open(fd, body, executable, mode, out);
}

// Writes the body to the open file from its start, cuts it to its length and sets its
// executable bits; closes it in every case. `out` holds what was done before the file opened.
Result<WriteOutcome> Writer::write_open(int fd, const Body& body, bool executable, mode_t mode,
                                        WriteOutcome out) const {
  auto fail = [&](int err) {
    ::close(fd);
    return std::unexpected(os_error(err));
  };
  if (auto w = body.write(fd); !w) {
    ::close(fd);
    return std::unexpected(std::move(w.error()));
  }
  // Cut where the writing ended: a streamed body's length is its record's claim only.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) return fail(errno);
  struct stat written;
  if (::fstat(fd, &written) != 0) return fail(errno);
  if (written.st_size != end) {
    if (::ftruncate(fd, end) != 0) return fail(errno);
    if (::fstat(fd, &written) != 0) return fail(errno);
  }
  mode_t wanted = executable ? (mode | 0100 | (kExecBits & ~umask_)) : (mode & ~kExecBits);
  if (wanted != mode && ::fchmod(fd, wanted) != 0) return fail(errno);
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  out.wrote = true;
  out.stat = FileStat{static_cast<std::uint64_t>(written.st_size), stat_mtime_ns(written)};
  return out;
}

Result<void> Writer::write_symlink(std::string_view path, ByteView target) {
  auto prepared = prepare(path, true);
  if (!prepared) return std::unexpected(prepared.error());
  const std::string& full = *prepared;
  if (std::find(target.begin(), target.end(), std::uint8_t{0}) != target.end())
    return fail_msg("refusing a symlink target with a NUL byte at " + std::string(path));
  struct stat st;
  if (::lstat(full.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (auto r = remove_tree(full, full); !r) return r;
      forget_below(path);
    } else if (::unlink(full.c_str()) != 0) {
      return std::unexpected(os_error(errno));
    }
  }
  std::string t(as_text(target));
  if (::symlink(t.c_str(), full.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<bool> Writer::remove_file(std::string_view path) {
  auto prepared = prepare(path, false);
  if (!prepared) return std::unexpected(prepared.error());
  struct stat st;
  if (::lstat(prepared->c_str(), &st) != 0) return false;
  if (::unlink(prepared->c_str()) != 0) return std::unexpected(os_error(errno));
  return true;
}

Result<void> write_file(const stdfs::path& root, std::string_view path, ByteView bytes, bool executable) {
  Writer w(root);
  return w.write_file(path, bytes, executable);
}

Result<void> write_symlink(const stdfs::path& root, std::string_view path, ByteView target) {
  Writer w(root);
  return w.write_symlink(path, target);
}

// ---- up-to-date tests

bool file_matches(const Repo& repo, const stdfs::path& full, ByteView bytes, bool executable) {
  return file_matches(repo.exec_bits, full, bytes, executable);
}

bool file_matches(bool exec_bits, const stdfs::path& full, ByteView bytes, bool executable) {
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
  if (exec_bits && ((st.st_mode & kExecBits) != 0) != executable) return false;
  return same_content(full.native(), bytes);
}

std::expected<Bytes, IoError> read_link(const stdfs::path& full) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(full.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (static_cast<std::size_t>(n) < buf.size()) return Bytes(buf.begin(), buf.begin() + n);
    buf.resize(buf.size() * 2);
  }
}

bool link_target_equals(const std::expected<Bytes, IoError>& link, ByteView target) {
  return link && std::equal(link->begin(), link->end(), target.begin(), target.end());
}

bool holds_nested_repository(const stdfs::path& full) {
  TreeScan scan;
  scan_tree(full.native(), scan);
  return scan.nested;
}

Result<void> remove_tree(const stdfs::path& full, std::string_view shown) {
  // Look at everything first: nothing is removed unless all of it may go.
  TreeScan scan;
  scan_tree(full.native(), scan);
  if (scan.nested) return fail_msg("refusing to remove " + std::string(shown) + ": it holds a nested repository");
  if (scan.unreadable != 0) return std::unexpected(os_error(scan.unreadable));
  if (auto r = remove_all_below(full.native()); !r) return r;
  if (::rmdir(full.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace vek::checkout
