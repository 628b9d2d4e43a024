#pragma once
// Putting whole files in place in one step: a reader sees the old file or the complete new one.
#include <sys/types.h>

#include <functional>
#include <span>
#include <string_view>

#include "core/fs/fs.hpp"

namespace vek::store {

// File modes before the process umask: ordinary files, and files that may hold secrets.
inline constexpr mode_t kFileMode = 0666;
inline constexpr mode_t kSecretFileMode = 0600;
inline constexpr mode_t kDirMode = 0777;

// Replaces the file at `path` with exactly `contents` through a temporary file
// "." + name + ".tmp-" + 12 hex digits in the same directory, fsync, rename and directory fsync.
[[nodiscard]] fs::IoResult<void> write_atomic(const fs::Path& path, ByteView contents, mode_t mode,
                                              fs::FileSystem& fs);
[[nodiscard]] inline fs::IoResult<void> write_atomic(const fs::Path& path, std::string_view contents,
                                                     mode_t mode, fs::FileSystem& fs) {
  return write_atomic(path, as_bytes(contents), mode, fs);
}

// write_atomic of the pieces one after another, without joining them first.
[[nodiscard]] fs::IoResult<void> write_atomic_pieces(const fs::Path& path, std::span<const std::string_view> pieces,
                                                     mode_t mode, fs::FileSystem& fs);

// write_atomic of the bytes `produce` hands to `write`, in order, so that a large file is never
// held whole. A failure of `produce` (its own error, returned) leaves the old file in place and
// no temporary file behind, as a failed write does.
using PieceWriter = std::function<fs::IoResult<void>(std::string_view piece)>;
[[nodiscard]] fs::IoResult<void> write_atomic_produced(const fs::Path& path, mode_t mode, fs::FileSystem& fs,
                                                       const std::function<fs::IoResult<void>(const PieceWriter& write)>& produce);

// write_atomic_pieces without its two fsyncs, for a cache that is only ever trusted line by
// line against what it describes: a reader still sees the old file or the whole new one, and
// after a crash a lost or torn copy costs the next command more reading, nothing else.
[[nodiscard]] fs::IoResult<void> replace_unsynced_pieces(const fs::Path& path, std::span<const std::string_view> pieces,
                                                         mode_t mode, fs::FileSystem& fs);

// Renames `source` over `target`, then fsyncs the directory that holds `target`.
[[nodiscard]] fs::IoResult<void> rename_synced(const fs::Path& source, const fs::Path& target,
                                               fs::FileSystem& fs);

// True for the name of a temporary file of an interrupted write: `write_atomic`'s
// ".{name}.tmp-{12 hex}", and "tmp-{16 hex}" / "sigs-tmp-{16 hex}" (with any extension) of the
// object store. Every reader that lists a directory skips such names.
bool is_temporary_name(std::string_view name);

// The file name as text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string lossy_file_name(const fs::Path& path);

}  // namespace vek::store
