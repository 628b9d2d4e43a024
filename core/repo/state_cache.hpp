#pragma once
// The workspace's cached state file (`Repo::state_index_path`) as a starting point for loading
// the state of a list of heads.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/error/error.hpp"
#include "core/flat/change_table.hpp"
#include "core/hash/hash.hpp"
#include "core/hash/pieces.hpp"
#include "core/state/state.hpp"

namespace vek {
class Repo;
class Store;
}
namespace vek::fs {
class FileSystem;
class FileBytes;
}

namespace vek::repo {

struct CachedState {
  State state;
  bool exact = false;     // the file was written for these heads; else changes were added to it
  bool previous = false;  // read from the previous file (`previous_state_path`), written for these heads
  std::vector<Hash> heads;  // exact: the heads of the requested list, as the file lists them (sorted)
};

// `.vek/index/state-<workspace id>.previous`: the file the cached state file replaced last, when
// it was written for other heads. Checking out an older state and coming back, or switching
// bookmarks and back, then finds the state it left exactly, instead of growing the other one by
// every change between them. Only these two files are ever kept per workspace.
[[nodiscard]] std::filesystem::path previous_state_path(const Repo& repo);

// After a load served from the previous file: that file becomes the cached state file again and
// the cached one becomes the previous, each by a rename (a failure leaves both as they were or
// one of them missing: they are only caches, each naming the heads it was written for).
void promote_previous_state(Repo& repo);

// The cache file's state and the heads it was written for (sorted).
struct CachedFile {
  State state;
  std::vector<Hash> heads;
};

// The cache file's bytes with their check verified and the heads it was written for.
struct CheckedCacheFile {
  std::shared_ptr<const void> owner;  // keeps `body` alive
  ByteView body;                      // after the head lines and the check
  std::vector<Hash> heads;            // sorted, as written
  // The file read, so that one replaced since (the cache is written by a rename) is read again.
  struct Identity {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  } identity;

  // The body's change records searched in place, found on first use; none when the decoder
  // would refuse them or they are not in the order the writer puts them.
  const flat::ChangeTable* change_table() const;

 private:
  mutable std::optional<std::optional<flat::ChangeTable>> table_;
};

// While it lives, the file is read and checked once (`Repo::state_file_memo`) for the walks and
// the diff of a command that reads it in turn: only a file replaced since, as the cache is
// written (by a rename), is read again. A file rewritten in place within one clock tick could
// go unnoticed, so the memo is kept only by commands that ask for it.
class KeepCacheFile {
 public:
  explicit KeepCacheFile(Repo& repo);
  KeepCacheFile(const KeepCacheFile&) = delete;
  KeepCacheFile& operator=(const KeepCacheFile&) = delete;
  ~KeepCacheFile();

 private:
  Repo& repo_;
  bool was_ = false;
};

// The cache file read and checked on a thread of its own from construction, while the command
// does other work (the walk of the working copy of log and diff); `adopt` waits for it and
// keeps it as the memo of the `KeepCacheFile` alive around both, while the file is still the
// one read. The first read of the file while it lives (`checked_cache_file`, `read_cached_file`)
// adopts it. Without a keeper, with a
// memo already, or for a file smaller than `from_size` (where the thread costs more than it
// saves), nothing is read ahead.
class CacheFileAhead {
 public:
  static constexpr std::uint64_t kFromSize = std::uint64_t{4} << 20;
  explicit CacheFileAhead(Repo& repo, std::uint64_t from_size = kFromSize);
  CacheFileAhead(const CacheFileAhead&) = delete;
  CacheFileAhead& operator=(const CacheFileAhead&) = delete;
  ~CacheFileAhead();
  void wait();  // until the thread is done, keeping nothing yet
  void adopt();

 private:
  Repo& repo_;
  std::thread thread_;
  std::shared_ptr<const CheckedCacheFile> file_;
  std::vector<hash::PieceValue> leaves_;  // the body's, as the check took them
};

// The file read and checked now, or the memo while one is kept; none when it is missing or
// fails its check. A file larger than `max_size` is not read: none for it too.
[[nodiscard]] std::shared_ptr<const CheckedCacheFile> checked_cache_file(
    Repo& repo, std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

// The same for the cache file at `path` (any workspace's), read now and never remembered.
[[nodiscard]] std::shared_ptr<const CheckedCacheFile> checked_cache_file_at(Repo& repo,
                                                                          const std::filesystem::path& path);

// The heads the file at `index_path` was written for (sorted), read without the body; none when
// the file is missing or too short. With `expected`, also none unless the file lists that many.
[[nodiscard]] std::optional<std::vector<Hash>> cached_heads(fs::FileSystem& files,
                                                            const std::filesystem::path& index_path,
                                                            std::optional<std::size_t> expected = std::nullopt);

// A mapping of a cache file, made elsewhere, whose passed stretches `let_go_of_cache_pages`
// may hand back (it joins the two kept last).
void note_cache_mapping(const std::shared_ptr<const fs::FileBytes>& mapping);
// Gives back the resident pages of `part` when it lies in one of the two cache files mapped
// last (a load or a write has passed that stretch; a later read faults them in again from the
// page cache); anything else is left alone.
void let_go_of_cache_pages(ByteView part);
// Every page of the cache files still mapped, handed back: what is read of them again comes
// back from the page cache. For a command about to use much memory for a while (a checkout
// rendering texts), whose earlier reads of the files are done.
void let_go_of_all_cache_pages();

// Below this size a cache file is mapped with its pages and held whole, however it is read.
inline constexpr std::uint64_t kUnfilledCacheFrom = std::uint64_t{4} << 20;
// None when the file is missing, fails its check or does not decode. A file of
// `unfilled_from` bytes or more is checked as it is read, then decoded from a mapping that holds
// only the pages in use: the same state, without the whole file resident.
[[nodiscard]] std::optional<CachedFile> read_cached_file(Repo& repo,
                                                        std::uint64_t unfilled_from = kUnfilledCacheFrom);
// A cached state file's bytes (head count as u32 little-endian, the heads, the BLAKE3 of the
// body, the body: a state index) checked and decoded into memory of their own; none when they
// fail the check or do not decode.
[[nodiscard]] std::optional<CachedFile> decode_cached_file(ByteView file);

// The file's state grown by the changes above it (each after its dependencies) to the state of
// `heads`, when it is part of that state; none otherwise, with `cache` left as it was.
[[nodiscard]] Result<std::optional<State>> grow_cached_file(Store& store, CachedFile& cache,
                                                           std::span<const Hash> heads);

// The cached state when it is the state of `heads`, or part of it: the changes above it are
// then read and applied, as on top of a checkpoint. When it was not written for `heads` but the
// previous file was, the previous file's state (`previous` set). With `take_down`, also when it lies above
// `heads`: the changes they do not reach are taken away (`state_below`). None when the file is
// missing, fails its check or does not decode, or none of those applies. Reading a change fails
// with the store's error. `reached`, when given, is set as `state_below` sets it: the changes of
// `heads` when the file held them all but could not be taken down to them.
[[nodiscard]] Result<std::optional<CachedState>> cached_state(Repo& repo, std::span<const Hash> heads,
                                                              bool take_down = false,
                                                              HashSet<Hash>* reached = nullptr);

}  // namespace vek::repo
