#pragma once
// A manifest's entry lines indexed by path and read in place. A pass that only looks paths up
// (the quick status of a clean working copy) holds the text and four bytes a slot, not the
// table of parsed rows that a Manifest builds (some 128 bytes a path: 10 MB for a tree of
// 80,000 files).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/worktree/manifest.hpp"

namespace vek {

class ManifestIndex {
 public:
  // The header flags and the entry lines of a manifest text: the same lines, and for each
  // path the same entry (its last line), as Manifest::parse takes. None for a text of 4 GiB
  // or more, whose offsets do not fit the index.
  static std::optional<ManifestIndex> parse(ManifestText text);

  bool conflicted = false;
  bool uncommitted = false;
  u128 written = 0;

  // Distinct paths.
  std::size_t size() const { return count_; }
  // The entry of `path` read from its line, as Manifest::find gives it.
  std::optional<ManifestEntry> lookup(std::string_view path) const;
  // Calls `fn(path, entry)` once for every path, in no particular order.
  void each(const std::function<void(std::string_view, const ManifestEntry&)>& fn) const;
  // The entries whose recorded time lies within the racy window of the written time (see
  // kRacyWindowNs): how many, and the latest of their times (0 with none).
  std::size_t racy_count() const { return racy_count_; }
  u128 newest_racy_time() const { return newest_racy_; }

 private:
  std::string_view text() const { return text_.view(); }
  // The path whose first byte is at `at`, and the start of the line that it ends.
  std::string_view path_at(std::size_t at) const;
  std::size_t line_start(std::size_t at) const;
  ManifestEntry entry_at(std::size_t at, std::string_view path) const;

  ManifestText text_;
  std::size_t count_ = 0;
  std::size_t racy_count_ = 0;
  u128 newest_racy_ = 0;
  std::vector<std::uint32_t> slots_;  // open addressing: the path's offset + 1, 0 for empty
};

// The index of a workspace's manifest file, with what identifies the file it was read from.
struct IndexedManifest {
  ManifestIndex index;
  u128 mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
};

namespace manifest {

// None when there is no manifest file or it is too long to index, and with `unless_flagged`
// when the header lines that open it say conflicted or uncommitted (a caller that then wants
// the rows reads them, without indexing first). An unreadable or non-UTF-8 file is an Io
// error, as for read_file. The file's cache is neither read nor filled.
[[nodiscard]] Result<std::optional<IndexedManifest>> read_index(const ManifestFile& file, bool unless_flagged);

// The reading of single lines that Manifest::parse and ManifestIndex share.
// The pieces of a text, each ending at a line end, to read on several threads.
std::vector<std::string_view> line_pieces(std::string_view text);
// A header line ("# conflicted=", "# uncommitted=", "# written=") sets its value and answers
// true; any other line answers false.
bool read_header_line(std::string_view line, std::optional<bool>& conflicted, std::optional<bool>& uncommitted,
                      std::optional<u128>& written);
// The path of an entry line (exactly seven tab-separated fields), none for any other line.
std::optional<std::string_view> entry_line_path(std::string_view line);
// The entry of a line that entry_line_path accepts, and its recorded time alone.
ManifestEntry entry_line_value(std::string_view line);
u128 entry_line_time(std::string_view line);

}  // namespace manifest

}  // namespace vek
