#pragma once
// The one narrow layer through which the store, the repository and the working copy touch the
// file system. The default is plain POSIX; tests substitute an implementation that injects
// failures and crashes.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/io_error.hpp"
#include "core/util/bytes.hpp"

namespace vek::fs {

using Path = std::filesystem::path;

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<IoError> errno_fail(int err) { return std::unexpected(IoError::from_errno(err)); }

// Seconds and nanoseconds since the Unix epoch, as the file system reports them.
struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  auto operator<=>(const FileTime&) const = default;
};

struct FileInfo {
  bool is_regular = false;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<FileTime> mtime;
  std::uint64_t inode = 0;  // tells a replaced file from the one read before
  std::uint64_t device = 0;
  FileTime ctime;  // changes with any write or rename of the file
  bool is_symlink = false;  // only when the link itself was asked about (stat_nofollow)
  std::uint32_t mode = 0;   // the permission bits
  std::uint32_t uid = 0;    // the owner
};

struct DirEntry {
  std::string name;  // the raw bytes of the name
  bool is_dir = false;
};

// A file being written from the start. Appends go straight to the file: callers that write
// many small pieces buffer them themselves.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  [[nodiscard]] virtual IoResult<void> append(ByteView data) = 0;
  // Writes over bytes already appended (a field known only once the rest is written, such as a
  // check of what follows it). A range past what was appended fails.
  [[nodiscard]] virtual IoResult<void> write_at(std::uint64_t offset, ByteView data) = 0;
  [[nodiscard]] virtual IoResult<void> sync() = 0;
  [[nodiscard]] virtual IoResult<void> close() = 0;
  // Starts writing what was appended so far to the disk without waiting for it, so that a
  // later sync() of a large file has less left to wait for. Only a hint: nothing is durable
  // before sync() returns, and a file system that cannot start it early does nothing.
  virtual void start_writeback() {}
};

// A file read at given offsets; safe to use from several threads at once.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Fills all of `out` from `offset`; a file that ends first is "failed to fill whole buffer".
  [[nodiscard]] virtual IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  [[nodiscard]] virtual IoResult<std::uint64_t> size() const = 0;
};

// A whole file held read-only: mapped, or read into memory when small or when the file system
// cannot map. Move-only; a mapping is released with the value.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& o) noexcept
      : map_(std::exchange(o.map_, nullptr)), map_len_(std::exchange(o.map_len_, 0)), owned_(std::move(o.owned_)) {}
  FileBytes& operator=(FileBytes&& o) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() { release(); }

  // For implementations: a mapping this value now owns, or bytes read.
  static FileBytes adopt_mapping(void* map, std::size_t len);
  static FileBytes from_bytes(Bytes bytes);

  ByteView view() const {
    return map_ != nullptr ? ByteView(static_cast<const std::uint8_t*>(map_), map_len_) : ByteView(owned_);
  }
  bool is_mapped() const { return map_ != nullptr; }
  // The bytes read (empty for a mapping, which cannot be taken).
  Bytes take_bytes() && { return std::move(owned_); }

 private:
  void release();

  void* map_ = nullptr;
  std::size_t map_len_ = 0;
  Bytes owned_;
};

// A regular file opened to be read in pieces, several at once from any threads, and then mapped
// (FileSystem::open_to_map).
class MappableFile : public ReadableFile {
 public:
  // The metadata of the very file opened.
  [[nodiscard]] virtual const FileInfo& info() const = 0;
  // The whole file mapped from the same descriptor without reading ahead. ESTALE when its size
  // or times differ from what they were when it was opened: what was read is not what the
  // mapping holds.
  [[nodiscard]] virtual IoResult<FileBytes> map() = 0;
};

// A lock file as one look at it found it (FileSystem::look_at_lock).
struct LockLook {
  bool have_stat = false;  // its metadata could be read
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  FileTime mtime;
  // Its text when it could be read and holds at most kLockTextMax bytes; none otherwise.
  std::optional<std::string> text;
};
inline constexpr std::size_t kLockTextMax = 64;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates or truncates (or, when `exclusive`, creates only) a file for writing.
  [[nodiscard]] virtual IoResult<std::unique_ptr<WritableFile>> create(const Path& path, mode_t mode,
                                                                      bool exclusive = false) = 0;
  [[nodiscard]] virtual IoResult<std::unique_ptr<ReadableFile>> open_read(const Path& path) = 0;
  // Opens a regular file for reading without following a symbolic link at `path`; a link is
  // ELOOP, anything else not regular ENODEV.
  [[nodiscard]] virtual IoResult<std::unique_ptr<ReadableFile>> open_read_regular(const Path& path) = 0;
  // The whole file; a missing file is an error whose kind is not found.
  [[nodiscard]] virtual IoResult<Bytes> read_file(const Path& path) = 0;
  [[nodiscard]] virtual IoResult<void> rename(const Path& from, const Path& to) = 0;
  // A second name `to` for the file `from` (a hard link); an existing `to` is EEXIST.
  [[nodiscard]] virtual IoResult<void> link(const Path& from, const Path& to) = 0;
  // Opens the directory read-only and fsyncs it.
  [[nodiscard]] virtual IoResult<void> sync_dir(const Path& dir) = 0;
  // Creates the directory and any missing parents; an existing directory is fine.
  [[nodiscard]] virtual IoResult<void> create_dirs(const Path& dir, mode_t mode) = 0;
  [[nodiscard]] virtual IoResult<std::vector<DirEntry>> list_dir(const Path& dir) = 0;
  [[nodiscard]] virtual IoResult<void> remove_file(const Path& path) = 0;
  // Removes an empty directory.
  [[nodiscard]] virtual IoResult<void> remove_dir(const Path& dir) = 0;
  // Follows symbolic links; a missing path is an error whose kind is not found.
  [[nodiscard]] virtual IoResult<FileInfo> stat(const Path& path) = 0;
  // The same without following a symbolic link at `path` itself.
  [[nodiscard]] virtual IoResult<FileInfo> stat_nofollow(const Path& path) = 0;
  // Sets the permission bits, following a symbolic link.
  [[nodiscard]] virtual IoResult<void> set_mode(const Path& path, mode_t mode) = 0;
  // Sets the modification time to now.
  [[nodiscard]] virtual IoResult<void> touch(const Path& path) = 0;

  // A regular file's whole content, mapped when it holds at least `map_at_least` bytes (and
  // any at all), read otherwise. A directory is EISDIR, anything else not regular ENODEV.
  [[nodiscard]] virtual IoResult<FileBytes> map_file(const Path& path, std::uint64_t map_at_least) = 0;
  // The same, refusing a file larger than `max_size` (EFBIG) before any of it is read, and
  // telling in `info` the metadata of the very file it opened.
  [[nodiscard]] virtual IoResult<FileBytes> map_file_within(const Path& path, std::uint64_t map_at_least,
                                                            std::uint64_t max_size, FileInfo& info) = 0;
  // The same, the file first read once through a bounded buffer, each piece handed in order
  // to `read` (which hashes it), then mapped from the same descriptor without reading ahead:
  // its pages come in as they are used, so a caller that uses a few of them holds only those.
  // A file whose size or times differ once it is mapped from what they were before the read
  // is ESTALE: what was read is not what the mapping holds. A file below `map_at_least` bytes
  // is read into memory and handed to `read` whole. `info` is filled before `read` is called.
  [[nodiscard]] virtual IoResult<FileBytes> read_then_map(const Path& path, std::uint64_t map_at_least,
                                                          std::uint64_t max_size, FileInfo& info,
                                                          const std::function<void(ByteView piece)>& read) = 0;

  // A regular file of at least one byte opened for MappableFile's reads and mapping, refusing a
  // file larger than `max_size` (EFBIG) as map_file_within does; an empty file is EINVAL.
  [[nodiscard]] virtual IoResult<std::unique_ptr<MappableFile>> open_to_map(const Path& path,
                                                                          std::uint64_t max_size) = 0;

  // ---- lock files
  // Creates `path` exclusively holding `text`; false when something is there already. A failed
  // write removes the file again.
  [[nodiscard]] virtual IoResult<bool> create_lock(const Path& path, std::string_view text) = 0;
  // Opens the lock file and reads its identity, time and text; fails when it cannot be opened.
  [[nodiscard]] virtual IoResult<LockLook> look_at_lock(const Path& path) = 0;
  // Removes `path` only while it is still the file (not following a link) with this identity.
  virtual void remove_if_same(const Path& path, std::uint64_t dev, std::uint64_t ino) = 0;
  // Removes the file, ignoring any failure (dropping a held lock).
  virtual void remove_quietly(const Path& path) = 0;

  // ---- directory-relative reads, reaching the working copy's paths through no symbolic
  // link. Handles are descriptors the caller closes; failures set errno, as the calls do.
  // A handle on the directory for the calls below; -1 when it cannot be opened.
  virtual int open_dir_handle(const Path& dir) = 0;
  // The directory that holds `rel` below the directory `root_fd`, reached through no symbolic
  // link and no ".."; -1 when it is gone or reachable only through a link. `name` gets the
  // last component.
  virtual int open_parent_beneath(int root_fd, std::string_view rel, std::string& name) = 0;
  // Metadata of the entry `name` of `dir_fd`, not following a link; false when unreachable.
  virtual bool stat_at(int dir_fd, const char* name, struct ::stat& st) = 0;
  // Opens the entry for reading, neither following a link nor waiting on a pipe; -1 on failure.
  virtual int open_read_at(int dir_fd, const char* name) = 0;
  // The target of the link `name` in `dir_fd`; none with `err` set on failure.
  virtual std::optional<std::string> read_link_at(int dir_fd, const char* name, int& err) = 0;
  // A handle naming (not opening) `rel` below the directory `root_fd`, links followed only
  // while they stay below it; -1 on failure, EXDEV when `rel` leads outside, ENOSYS where
  // the system cannot tell.
  virtual int locate_beneath(int root_fd, const char* rel) = 0;
  // Whether the entry `name` of `dir_fd` exists, following links (a dangling link does not).
  virtual bool exists_at(int dir_fd, const char* name) = 0;
  // A handle on the directory for list_batch; -1 when it cannot be opened.
  virtual int open_dir_listing(const Path& dir) = 0;
  // The directory `rel` below the directory `root_fd`, opened for list_batch through no
  // symbolic link and no ".."; -1 when it cannot be.
  virtual int open_dir_beneath(int root_fd, const char* rel) = 0;
  // The next entries of a listing handle as the kernel gives them (struct dirent64 records):
  // the bytes filled, 0 at the end of the listing, -1 on failure.
  virtual long list_batch(int dir_fd, std::span<char> buf) = 0;
  // Metadata of an open handle; false on failure.
  virtual bool stat_handle(int fd, struct ::stat& st) = 0;
  // Up to out.size() bytes from the handle's position: the bytes read, 0 at the end, -1 on
  // failure. An interrupted call is tried again.
  virtual long read_handle(int fd, std::span<std::uint8_t> out) = 0;
  // The same from `offset`, leaving the position where it is.
  virtual long read_handle_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) = 0;

  // ---- directory-relative changes of the working copy, which is written in place and never
  // synced: the calls the checkout makes, handles and errno as above. `dir_fd` may be
  // AT_FDCWD with a full path for `name`.
  // Creates the entry for writing only when nothing stands there, not following a link; -1
  // (EEXIST when something does).
  virtual int create_at(int dir_fd, const char* name, mode_t mode) = 0;
  // Opens the entry for writing, made when missing, neither following a link nor waiting on a
  // pipe; with `truncate` cut to nothing. -1 on failure.
  virtual int open_write_at(int dir_fd, const char* name, bool truncate) = 0;
  // All of `data` at the handle's position, short and interrupted writes tried again; false on
  // failure (a write that makes no progress is EIO).
  virtual bool write_handle(int fd, ByteView data) = 0;
  // The handle's position; -1 on failure.
  virtual std::int64_t handle_position(int fd) = 0;
  // Moves the handle's position back to the start.
  virtual bool rewind_handle(int fd) = 0;
  virtual bool truncate_handle(int fd, std::uint64_t size) = 0;
  virtual bool set_mode_handle(int fd, mode_t mode) = 0;
  // Closes the handle in every case; false when closing reported a failure (of a write).
  virtual bool close_handle(int fd) = 0;
  virtual bool make_dir_at(int dir_fd, const char* name, mode_t mode) = 0;
  // Removes the entry: an empty directory with `dir`, anything else but a directory without.
  virtual bool remove_at(int dir_fd, const char* name, bool dir) = 0;
  virtual bool rename_at(int from_dir, const char* from, int to_dir, const char* to) = 0;
  // A symbolic link `name` whose target is `target`.
  virtual bool symlink_at(const char* target, int dir_fd, const char* name) = 0;
  // Sets the permission bits of the entry, following a link.
  virtual bool set_mode_at(int dir_fd, const char* name, mode_t mode) = 0;

  // Conveniences on top of the primitives.
  bool is_regular_file(const Path& path);
  bool is_directory(const Path& path);
};

// The process-wide POSIX file system.
FileSystem& posix();

// Text of an I/O error prefixed with context, keeping the error's kind; the context takes the
// place of the file system's own naming of the file.
IoError with_context(const IoError& e, const std::string& context);

}  // namespace vek::fs
