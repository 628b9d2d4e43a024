#pragma once
// The working-tree walker: honours ".vekignore" and ".ignore" files in every walked
// directory and in every ancestor of the root (".gitignore" is not read), walks hidden
// entries, never follows symbolic links (a link is an entry of its own), and drops entries
// through a filter before they are yielded or entered. Sequential and parallel.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/fs/fs.hpp"

namespace vek::repo {

enum class EntryType : std::uint8_t { Dir, File, Symlink, Other };

struct WalkEntry {
  std::string rel;             // relative to the root, "/" between components (UTF-8: see WalkError); empty for the root
  std::string_view name;       // the raw last component (empty for the root); a NUL follows it in memory
  EntryType type = EntryType::Other;
  bool is_root = false;
  // The open directory that holds the entry, for the file system's *_at calls during the
  // visit only, and the file system the walk reads through.
  int dir_fd = -1;
  fs::FileSystem* fs = nullptr;
  // Which walker thread yields the entry: 0 up to the thread count, for per-thread buffers.
  unsigned worker = 0;
  // The full path of the directory that holds the entry (the root's own path for the root).
  const std::filesystem::path* dir_path = nullptr;

  // The full path; built on request, since most visits never need it.
  std::filesystem::path path() const { return is_root ? *dir_path : *dir_path / name; }
};

struct WalkError {
  std::string text;
  // A name that is not valid UTF-8 (stored paths are, so it cannot be recorded): its path
  // relative to the root, bytes as they are; empty for any other error.
  std::string not_utf8;
};

enum class WalkControl : std::uint8_t { Continue, Quit };

// What a visitor is shown: an entry or an error, borrowed for the visit only.
class WalkEvent {
 public:
  WalkEvent(const WalkEntry& entry) : entry_(&entry) {}
  WalkEvent(const WalkError& error) : error_(&error) {}
  bool has_value() const { return entry_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const WalkEntry& operator*() const { return *entry_; }
  const WalkEntry* operator->() const { return entry_; }
  const WalkEntry& value() const { return *entry_; }
  const WalkError& error() const { return *error_; }

 private:
  const WalkEntry* entry_ = nullptr;
  const WalkError* error_ = nullptr;
};

using EntryFilter = std::function<bool(const WalkEntry&)>;
using WalkVisitor = std::function<WalkControl(const WalkEvent&)>;

struct WalkSettings {
  std::filesystem::path root;
  EntryFilter filter;  // may be empty: keep everything
  // When set, a directory below the root that holds ".vek" or ".git" (tested following
  // links, so a dangling link does not count) is a nested repository: it is yielded but not
  // walked into, and its full path is handed to this, from any walker thread. The test reads
  // the directory's own listing, so a directory holding neither costs no extra call.
  std::function<void(const std::filesystem::path&)> nested;
  fs::FileSystem* fs = &fs::posix();  // every read of the walk goes through it
};

// One thread, the calling one.
void walk_sequential(const WalkSettings& settings, const WalkVisitor& visit);

// On `threads` walker threads (0: the machine's count, at most 12); returns when done.
// After a visitor quits, visits already under way finish and no new one starts.
void walk_parallel(const WalkSettings& settings, const WalkVisitor& visit, unsigned threads = 0);

// Like walk_parallel, with threads started only as the work pays for them (walk_threads_for):
// at first as many as `expected` entries and `read_bytes` of files read would, more as the
// listings turn out larger. A tree of the expected size is walked without threads it cannot
// use, a much larger one (a new untracked tree) still on several.
void walk_parallel_growing(const WalkSettings& settings, const WalkVisitor& visit, std::size_t expected,
                           std::uint64_t read_bytes = 0);

// The walker threads that `calls` metadata calls pay for: one for a small tree. With
// `read_bytes`, files the walk reads and hashes, at least as many as that work pays for.
unsigned walk_threads_for(std::size_t calls, std::uint64_t read_bytes = 0);

// min(available cores, 12), or 1 when unknown.
unsigned default_walk_threads();

// True for an entry named exactly ".vek": every walk drops these.
bool is_vek_entry(const WalkEntry& entry);

}  // namespace vek::repo
