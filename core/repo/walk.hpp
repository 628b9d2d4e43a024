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

namespace vek::repo {

enum class EntryType : std::uint8_t { Dir, File, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;  // the full path
  std::string rel;             // relative to the root, "/" between components, U+FFFD for bad UTF-8; empty for the root
  std::string_view name;       // the raw last component (empty for the root)
  EntryType type = EntryType::Other;
  bool is_root = false;
  // The open directory that holds the entry, for *at() calls during the visit only.
  int dir_fd = -1;
};

struct WalkError {
  std::string text;
};

enum class WalkControl : std::uint8_t { Continue, Quit };

using WalkEvent = std::expected<WalkEntry, WalkError>;
// Keep (true) or drop (false): a dropped entry is neither yielded nor entered. The root is
// offered too. Called on the walker's threads.
using EntryFilter = std::function<bool(const WalkEntry&)>;
using WalkVisitor = std::function<WalkControl(const WalkEvent&)>;

struct WalkSettings {
  std::filesystem::path root;
  EntryFilter filter;  // may be empty: keep everything
};

// One thread, the calling one.
void walk_sequential(const WalkSettings& settings, const WalkVisitor& visit);

// On `threads` walker threads (0: the machine's count, at most 12); returns when done.
// After a visitor quits, visits already under way finish and no new one starts.
void walk_parallel(const WalkSettings& settings, const WalkVisitor& visit, unsigned threads = 0);

// min(available cores, 12), or 1 when unknown.
unsigned default_walk_threads();

// True for an entry named exactly ".vek": every walk drops these.
bool is_vek_entry(const WalkEntry& entry);

}  // namespace vek::repo
