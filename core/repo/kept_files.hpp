#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/fs/fs.hpp"
#include "core/util/bytes.hpp"

namespace vek::repo {

// Removes all but the `keep` newest regular files of `dir` (by modification time); files
// being written are left alone. For the per-file caches under `.vek/index/`.
void keep_newest_files(fs::FileSystem& files, const std::filesystem::path& dir, std::size_t keep);

// Removes a per-file cache: `root`, its node directories and the files in them.
void remove_cache_tree(fs::FileSystem& files, const std::filesystem::path& root);

// Writes `body` as `dir/name`, after its 32-byte BLAKE3 checksum, replacing any file there
// (unsynced: a cache file lost to a crash is built again), then keeps the `keep` newest files
// of `dir`. False when it could not be written.
bool write_checked_file(fs::FileSystem& files, const std::filesystem::path& dir, const std::string& name,
                        ByteView body, std::size_t keep);
// The same file from a body given in pieces, written one after the other: a long file's text
// is written where it lies instead of copied behind the rest.
bool write_checked_file(fs::FileSystem& files, const std::filesystem::path& dir, const std::string& name,
                        std::span<const ByteView> body, std::size_t keep);

// The body of a cache file written as a 32-byte BLAKE3 checksum of the body, then the body;
// nothing when the file is shorter or the checksum does not match.
std::optional<ByteView> checked_body(ByteView file);

}  // namespace vek::repo
