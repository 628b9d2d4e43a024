#pragma once
// Advisory path locks for files marked `lockable`: a lock is a file in `.vek/locks/` that
// holds the locking process's id, plus the write bits of the working file.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace vek::repo {

// A relative path as the name of one marker file: "%" as "%25", then "/" as "%2F", so that
// distinct paths never share a name. `unescape_path_marker` reverses it.
std::string escape_path_marker(std::string_view path);
std::string unescape_path_marker(std::string_view name);

// The process umask, read without changing it where the system allows.
mode_t current_umask();

// Adds the write bits the umask allows (0o222 & ~umask), or clears all three, on the file
// at `rel` below `root`. Links inside the working copy are followed; a path that is not a
// plain relative path, or whose resolution leaves the working copy, is refused.
[[nodiscard]] Result<void> set_writable(const std::filesystem::path& root, std::string_view rel, bool writable,
                                        fs::FileSystem& fs = fs::posix());

// `vek lock PATH`: refuses a path not marked lockable ("{} is not marked lockable in
// .vekattributes"), writes the lock file, then makes the working file writable.
[[nodiscard]] Result<void> lock_path(const std::filesystem::path& root, const std::filesystem::path& repo_dir,
                                     std::string_view path, fs::FileSystem& fs = fs::posix());
// `vek unlock PATH`: removes the lock file (a missing one is fine) and makes the working
// file read-only; a missing working file is fine too.
[[nodiscard]] Result<void> unlock_path(const std::filesystem::path& root, const std::filesystem::path& repo_dir,
                                       std::string_view path, fs::FileSystem& fs = fs::posix());
// Whether the lock file exists; any failure counts as not locked.
bool is_path_locked(const std::filesystem::path& repo_dir, std::string_view path, fs::FileSystem& fs = fs::posix());

}  // namespace vek::repo
