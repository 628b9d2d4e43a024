#pragma once
// Small file helpers of the repository layer: whole-file reads with the path in the error,
// and the owner-only atomic write used for files that may hold secrets.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/util/bytes.hpp"

namespace vek::repo {

// An Io error "{what} {path}: {os text}" that keeps the errno (so not_found() still works).
Error io_error(std::string_view what, const std::filesystem::path& path, int err);

// Writes all of `data` to the descriptor, retrying interrupted and short writes; false with
// errno set on failure (a write that makes no progress is EIO).
bool write_all(int fd, ByteView data);

// The whole file as bytes (no UTF-8 check).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// The same for the repository's own small files, which are only ever replaced whole (format,
// workspace, ops/head): a read that comes back short of the buffer has reached the end, so a
// small file costs one read instead of two.
[[nodiscard]] Result<std::string> read_small_file(const std::filesystem::path& path);

// Like store::write_atomic, but the file is created with mode 0600 from the start, so a
// secret is never readable by others, not even for a moment.
[[nodiscard]] Result<void> write_private(const std::filesystem::path& path, ByteView contents);

// True when `path` is a regular file after following symbolic links.
bool is_regular_file(const std::filesystem::path& path);

}  // namespace vek::repo
