#include "core/ops/checkout/write_files.hpp"
#include "core/fs/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

bool read_exact(fs::FileSystem& fs, int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const long n = fs.read_handle(fd, std::span<std::uint8_t>(out + done, size - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The entry `full` without following a link at its end.
bool lstat_at(fs::FileSystem& fs, const std::string& full, struct stat& st) {
  return fs.stat_at(AT_FDCWD, full.c_str(), st);
}

// The umask of the process, read once: checkouts write many files and the umask does not
// change under a running command.
mode_t process_umask() {
  static const mode_t mask = repo::current_umask();
  return mask;
}

}  // namespace

std::expected<std::vector<ListedEntry>, int> list_entries(fs::FileSystem& fs, const std::string& full) {
  repo::Fd fd(fs.open_dir_listing(full));
  if (fd.fd < 0) return std::unexpected(errno);
  std::vector<ListedEntry> out;
  alignas(8) char buf[16384];
  for (;;) {
    const long got = fs.list_batch(fd.fd, buf);
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = fs.stat_at(fd.fd, d->d_name, st) && S_ISDIR(st.st_mode);
      }
      out.push_back(ListedEntry{std::string(name), is_dir});
    }
  }
  return out;
}

namespace {

// What a directory tree holds, looked at without following links.
struct TreeScan {
  bool nested = false;  // a ".vek" or ".git" entry somewhere inside
  int unreadable = 0;   // the errno of a directory that could not be read
};

void scan_tree(fs::FileSystem& fs, const std::string& dir, TreeScan& scan) {
  auto listed = list_entries(fs, dir);
  if (!listed) {
    scan.unreadable = listed.error();
    return;
  }
  std::vector<std::string> subdirs;
  for (const ListedEntry& e : *listed) {
    if (tree::is_reserved_name(e.name)) {
      scan.nested = true;
      break;
    }
    if (e.is_dir) subdirs.push_back(dir + "/" + e.name);
  }
  for (const auto& s : subdirs) {
    if (scan.nested) return;
    scan_tree(fs, s, scan);
  }
}

// Removes everything below the directory, deepest first.
Result<void> remove_all_below(fs::FileSystem& fs, const std::string& dir) {
  auto listed = list_entries(fs, dir);
  if (!listed) return std::unexpected(os_error(listed.error()));
  for (const ListedEntry& e : *listed) {
    const std::string child = dir + "/" + e.name;
    if (e.is_dir) {
      if (auto r = remove_all_below(fs, child); !r) return r;
      if (!fs.remove_at(AT_FDCWD, child.c_str(), true)) return std::unexpected(os_error(errno));
    } else if (!fs.remove_at(AT_FDCWD, child.c_str(), false) && errno != ENOENT) {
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
bool same_content(fs::FileSystem& fs, const std::string& full, ByteView bytes) {
  repo::Fd fd(fs.open_read_at(AT_FDCWD, full.c_str()));
  if (fd.fd < 0) return false;
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::uint8_t> buf(std::min(kPiece, bytes.size() + 1));
  std::size_t done = 0;
  bool same = true;
  while (same && done < bytes.size()) {
    std::size_t n = std::min(buf.size(), bytes.size() - done);
    if (!read_exact(fs, fd.fd, buf.data(), n) || !std::equal(buf.begin(), buf.begin() + n, bytes.begin() + done))
      same = false;
    done += n;
  }
  if (same) {
    // The file must end where the bytes end (it may have grown since its size was read).
    std::uint8_t extra;
    same = fs.read_handle(fd.fd, std::span<std::uint8_t>(&extra, 1)) == 0;
  }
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

Result<stdfs::path> safe_path(fs::FileSystem& fs, const stdfs::path& root, std::string_view path) {
  if (auto r = check_path_syntax(path); !r) return std::unexpected(r.error());
  std::string full = root.native();
  std::optional<Error> refusal;
  for_components(path, [&](std::string_view part, std::size_t, bool last) {
    full += '/';
    full += part;
    if (last) return true;
    struct stat st;
    if (lstat_at(fs, full, st) && S_ISLNK(st.st_mode)) {
      refusal = Error::msg("refusing to write through symlink " + full);
      return false;
    }
    return true;
  });
  if (refusal) return std::unexpected(std::move(*refusal));
  return stdfs::path(std::move(full));
}

Result<stdfs::path> safe_path(const stdfs::path& root, std::string_view path) {
  return safe_path(fs::posix(), root, path);
}

// ---- Writer

Writer::Writer(fs::FileSystem& fs, stdfs::path root, bool exec_bits)
    : fs_(&fs), root_(std::move(root)), root_text_(root_.native()), umask_(process_umask()), exec_bits_(exec_bits) {}

Writer::Writer(stdfs::path root, bool exec_bits) : Writer(fs::posix(), std::move(root), exec_bits) {}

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
      if (lstat_at(*fs_, full, st)) {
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
    if (!fs_->make_dir_at(AT_FDCWD, full.c_str(), 0777)) {
      int err = errno;
      struct stat st;
      // Created meanwhile by someone else: fine only when it is a real directory.
      if (!(err == EEXIST && lstat_at(*fs_, full, st) && S_ISDIR(st.st_mode))) {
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
              repo::Fd fd(fs_->open_read_at(AT_FDCWD, full.c_str()));
              return fd.fd >= 0 && content.held_by(fd.fd);
            },
            [&](int fd) {
              return content.pieces([this, fd](ByteView piece) -> Result<void> {
                if (!fs_->write_handle(fd, piece)) return std::unexpected(os_error(errno));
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
  const Body body{bytes.size(), [this, bytes](const std::string& at) { return same_content(*fs_, at, bytes); },
                  [this, bytes](int fd) -> Result<void> {
                    if (!fs_->write_handle(fd, bytes)) return std::unexpected(os_error(errno));
                    return {};
                  }};
  return write_body(full, body, executable, unless_same, may_remove_directory);
}

Result<WriteOutcome> Writer::write_prepared_from(const std::string& full, int source, std::uint64_t size,
                                                 const Hash& expected, bool executable, bool unless_same,
                                                 bool may_remove_directory, Hash& digest) const {
  const Body body{size,
                  [&](const std::string& at) {
                    repo::Fd fd(fs_->open_read_at(AT_FDCWD, at.c_str()));
                    if (fd.fd < 0) return false;
                    auto held = repo::digest_fd(*fs_, fd.fd);
                    if (!held || held->digest != expected) return false;
                    digest = held->digest;
                    return true;
                  },
                  [&](int fd) -> Result<void> {
                    if (!fs_->rewind_handle(source)) return std::unexpected(os_error(errno));
                    hash::Hasher h;
                    bool written = true;
                    auto read = repo::read_pieces(*fs_, source, [&](ByteView window) {
                      h.update(window);
                      return written = fs_->write_handle(fd, window);
                    });
                    if (!written) return std::unexpected(os_error(errno));
                    if (!read) return std::unexpected(Error::from_io(std::move(read.error())));
                    digest = h.finalize();
                    return {};
                  }};
  return write_body(full, body, executable, unless_same, may_remove_directory);
}

Result<WriteOutcome> Writer::move_prepared(const std::string& full, const std::string& source, bool executable) const {
  if (!fs_->rename_at(AT_FDCWD, source.c_str(), AT_FDCWD, full.c_str())) return std::unexpected(os_error(errno));
  const mode_t mode = 0666 & ~umask_;
  const mode_t wanted = executable ? (mode | 0100 | (kExecBits & ~umask_)) : mode;
  struct stat st;
  if (!lstat_at(*fs_, full, st)) return std::unexpected(os_error(errno));
  // A text set aside keeps the mode it had in the working copy, mostly the one wanted; a
  // change of mode leaves the size and time the manifest records as they are.
  if ((st.st_mode & 07777) != wanted && !fs_->set_mode_at(AT_FDCWD, full.c_str(), wanted))
    return std::unexpected(os_error(errno));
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
  if (int fd = fs_->create_at(AT_FDCWD, full.c_str(), 0666); fd >= 0)
    return write_open(fd, body, executable, 0666 & ~umask_, out);
  else if (errno != EEXIST)
    return std::unexpected(os_error(errno));
  struct stat st;
  bool exists = lstat_at(*fs_, full, st);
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
      if (auto r = remove_tree(*fs_, full, full); !r) return std::unexpected(std::move(r.error()));
      out.replaced_directory = true;
    } else if (!fs_->remove_at(AT_FDCWD, full.c_str(), false)) {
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
      if (!fs_->set_mode_at(AT_FDCWD, full.c_str(), mode)) return std::unexpected(os_error(errno));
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
  int fd = fs_->open_write_at(AT_FDCWD, full.c_str(), /*truncate=*/!exists);
  if (fd < 0) return std::unexpected(os_error(errno));
  return write_open(fd, body, executable, mode, out);
}

// Writes the body to the open file from its start, cuts it to its length and sets its
// executable bits; closes it in every case. `out` holds what was done before the file opened.
Result<WriteOutcome> Writer::write_open(int fd, const Body& body, bool executable, mode_t mode,
                                        WriteOutcome out) const {
  auto fail = [&](int err) {
    (void)fs_->close_handle(fd);
    return std::unexpected(os_error(err));
  };
  if (auto w = body.write(fd); !w) {
    (void)fs_->close_handle(fd);
    return std::unexpected(std::move(w.error()));
  }
  // Cut where the writing ended: a streamed body's length is its record's claim only.
  const std::int64_t end = fs_->handle_position(fd);
  if (end < 0) return fail(errno);
  struct stat written;
  if (!fs_->stat_handle(fd, written)) return fail(errno);
  if (written.st_size != end) {
    if (!fs_->truncate_handle(fd, static_cast<std::uint64_t>(end))) return fail(errno);
    if (!fs_->stat_handle(fd, written)) return fail(errno);
  }
  mode_t wanted = executable ? (mode | 0100 | (kExecBits & ~umask_)) : (mode & ~kExecBits);
  if (wanted != mode && !fs_->set_mode_handle(fd, wanted)) return fail(errno);
  if (!fs_->close_handle(fd)) return std::unexpected(os_error(errno));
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
  if (lstat_at(*fs_, full, st)) {
    if (S_ISDIR(st.st_mode)) {
      if (auto r = remove_tree(*fs_, full, full); !r) return r;
      forget_below(path);
    } else if (!fs_->remove_at(AT_FDCWD, full.c_str(), false)) {
      return std::unexpected(os_error(errno));
    }
  }
  std::string t(as_text(target));
  if (!fs_->symlink_at(t.c_str(), AT_FDCWD, full.c_str())) return std::unexpected(os_error(errno));
  return {};
}

Result<bool> Writer::remove_file(std::string_view path) {
  auto prepared = prepare(path, false);
  if (!prepared) return std::unexpected(prepared.error());
  struct stat st;
  if (!lstat_at(*fs_, *prepared, st)) return false;
  if (!fs_->remove_at(AT_FDCWD, prepared->c_str(), false)) return std::unexpected(os_error(errno));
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
  return file_matches(repo.file_system(), repo.exec_bits, full, bytes, executable);
}

bool file_matches(bool exec_bits, const stdfs::path& full, ByteView bytes, bool executable) {
  return file_matches(fs::posix(), exec_bits, full, bytes, executable);
}

bool file_matches(fs::FileSystem& fs, bool exec_bits, const stdfs::path& full, ByteView bytes, bool executable) {
  struct stat st;
  if (!lstat_at(fs, full.native(), st) || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
  if (exec_bits && ((st.st_mode & kExecBits) != 0) != executable) return false;
  return same_content(fs, full.native(), bytes);
}

std::expected<Bytes, IoError> read_link(const stdfs::path& full) { return read_link(fs::posix(), full); }

std::expected<Bytes, IoError> read_link(fs::FileSystem& fs, const stdfs::path& full) {
  int err = 0;
  auto target = fs.read_link_at(AT_FDCWD, full.c_str(), err);
  if (!target) return std::unexpected(IoError::from_errno(err));
  return Bytes(target->begin(), target->end());
}

bool link_target_equals(const std::expected<Bytes, IoError>& link, ByteView target) {
  return link && std::equal(link->begin(), link->end(), target.begin(), target.end());
}

bool holds_nested_repository(fs::FileSystem& fs, const stdfs::path& full) {
  TreeScan scan;
  scan_tree(fs, full.native(), scan);
  return scan.nested;
}

Result<void> remove_tree(const stdfs::path& full, std::string_view shown) { return remove_tree(fs::posix(), full, shown); }

Result<void> remove_tree(fs::FileSystem& fs, const stdfs::path& full, std::string_view shown) {
  // Look at everything first: nothing is removed unless all of it may go.
  TreeScan scan;
  scan_tree(fs, full.native(), scan);
  if (scan.nested) return fail_msg("refusing to remove " + std::string(shown) + ": it holds a nested repository");
  if (scan.unreadable != 0) return std::unexpected(os_error(scan.unreadable));
  if (auto r = remove_all_below(fs, full.native()); !r) return r;
  if (!fs.remove_at(AT_FDCWD, full.c_str(), true)) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace vek::checkout
