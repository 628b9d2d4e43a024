#pragma once
// The one narrow layer through which the store (and the repository) touch the file system.
// The default is plain POSIX; tests substitute an implementation that injects failures.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
  [[nodiscard]] virtual IoResult<void> sync() = 0;
  [[nodiscard]] virtual IoResult<void> close() = 0;
};

// A file read at given offsets; safe to use from several threads at once.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Fills all of `out` from `offset`; a file that ends first is "failed to fill whole buffer".
  [[nodiscard]] virtual IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  [[nodiscard]] virtual IoResult<std::uint64_t> size() const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates or truncates (or, when `exclusive`, creates only) a file for writing.
  [[nodiscard]] virtual IoResult<std::unique_ptr<WritableFile>> create(const Path& path, mode_t mode,
                                                                      bool exclusive = false) = 0;
  [[nodiscard]] virtual IoResult<std::unique_ptr<ReadableFile>> open_read(const Path& path) = 0;
  // The whole file; a missing file is an error whose kind is not found.
  [[nodiscard]] virtual IoResult<Bytes> read_file(const Path& path) = 0;
  [[nodiscard]] virtual IoResult<void> rename(const Path& from, const Path& to) = 0;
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
  // Sets the modification time to now.
  [[nodiscard]] virtual IoResult<void> touch(const Path& path) = 0;

  // Conveniences on top of the primitives.
  bool is_regular_file(const Path& path);
  bool is_directory(const Path& path);
};

// The process-wide POSIX file system.
FileSystem& posix();

// Text of an I/O error prefixed with context, keeping the error's kind.
IoError with_context(const IoError& e, const std::string& context);

}  // namespace vek::fs
