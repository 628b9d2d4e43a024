#pragma once
// A manifest's entry lines indexed by path. A pass that only looks paths up (the quick status
// of a clean working copy) holds, for each path, its bytes and what a metadata check compares
// (size, time, executable bit, where the digest lies): some 70 bytes a path against the text's
// 200, whose pages are handed back as they are indexed. The rest of an entry is read from its
// line, and so from the page cache, only when asked for.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/worktree/manifest.hpp"

namespace vek {

class ManifestIndex {
 public:
  // The header flags and the entry lines of a manifest text: the same lines, and for each
  // path the same entry (its last line), as Manifest::parse takes. None for a text of 2 GiB
  // or more, whose offsets do not fit the index. With `valid_utf8`, each part of the text is
  // checked as it is read, and the answer put there.
  static std::optional<ManifestIndex> parse(ManifestText text, bool* valid_utf8 = nullptr);

  bool conflicted = false;
  bool uncommitted = false;
  u128 written = 0;

  // What a metadata check compares, held by the index; `digest` is a view of the text, read
  // (from the page cache) only when looked at.
  struct Brief {
    u128 mtime_ns = 0;
    std::uint64_t size = 0;
    bool executable = false;
    std::string_view digest;
  };

  // Distinct paths.
  std::size_t size() const { return count_; }
  // The entry of `path` read from its line, as Manifest::find gives it.
  std::optional<ManifestEntry> lookup(std::string_view path) const;
  // The same fields as lookup's, without reading the line.
  std::optional<Brief> brief(std::string_view path) const;
  // A line of the index, as `brief` names it; the same line for the index's whole life.
  using LineId = std::uint32_t;
  // The same, with the line that holds them.
  std::optional<Brief> brief(std::string_view path, LineId& line) const;
  // Calls `fn(path, entry)` once for every path, in no particular order.
  void each(const std::function<void(std::string_view, const ManifestEntry&)>& fn) const;
  void each_brief(const std::function<void(std::string_view, const Brief&)>& fn) const;
  // The entries whose recorded time lies within the racy window of the written time (see
  // kRacyWindowNs): how many, and the latest of their times (0 with none).
  std::size_t racy_count() const { return racy_count_; }
  std::uint64_t racy_bytes() const { return racy_bytes_; }
  u128 newest_racy_time() const { return newest_racy_; }

  // Lines whose files a walk just made found as they record (a regular file of that size, time
  // and executable bit, its time outside the racy window): handed with the index to the scan
  // that follows it, which takes them as found instead of asking for their metadata again.
  std::vector<LineId> found_as_recorded;
  // Lines of racy entries (see kRacyWindowNs) whose files that walk read and found as they
  // record: the row's size, time, executable bit and digest. The scan that follows takes them
  // as the bytes it would read again would show them.
  std::vector<LineId> found_by_content;

 private:
  friend class ScanManifest;  // made from an index without reading the text again

  // One entry line: where its path starts in its part's `paths` (it ends where the next line's
  // starts), the offsets of its path and digest in the text, and the fields a metadata check
  // compares; 40 bytes. The time in two halves, so that the line is eight-byte aligned; the
  // executable bit in the top bit of the digest's length, which is below 2 GiB.
  struct Line {
    static constexpr std::uint32_t kExecutable = 0x80000000u;
    std::uint64_t size = 0;
    std::uint64_t mtime_low = 0, mtime_high = 0;
    std::uint32_t path_at = 0;  // in the part's `paths`
    std::uint32_t text_at = 0;  // the path's first byte in the text
    std::uint32_t digest_at = 0;
    std::uint32_t digest_size_exec = 0;
    u128 mtime() const { return (u128{mtime_high} << 64) | mtime_low; }
    std::uint32_t digest_size() const { return digest_size_exec & ~kExecutable; }
    bool executable() const { return (digest_size_exec & kExecutable) != 0; }
  };
  // The lines of one part of the text, in its order. A line's path is held as the number of
  // leading bytes it shares with the path of the line before (seven bits a byte, the top bit
  // set on all but the last) and the bytes after them; every kWholePathEvery-th line's path
  // is held whole, so that any path is rebuilt from a few lines. A written manifest's paths
  // are sorted and share most of their bytes: a third of the room of whole paths.
  struct Part {
    std::vector<Line> lines;
    std::string paths;
    std::vector<std::uint32_t> hashes;  // each line's path hash (its low bits), while the slots are filled
    std::string_view last;              // the path of the line read last, while the text is read
  };
  static constexpr std::size_t kWholePathEvery = 16;
  // A line's path as held: the bytes shared with the path before, and the rest.
  struct HeldPath {
    std::size_t shared = 0;
    std::string_view rest;
  };
  static HeldPath held_path(const Part& p, std::size_t k);
  static void hold_path(Part& p, std::string_view path);
  // Whether line k's path is `path`, compared without rebuilding it.
  static bool path_is(const Part& p, std::size_t k, std::string_view path);
  // Line k's path, rebuilt into `out`.
  static void path_into(const Part& p, std::size_t k, std::string& out);

  // A slot of the open-addressed table names its line directly, so that a lookup goes to the
  // line with no search among the parts: the line's part in the top 5 bits, its place in the
  // part below, plus one (0: empty). The text is cut into at most 32 parts, each of far fewer
  // lines than the 27 bits allow; a text that was not is not indexed.
  using Slot = std::uint32_t;
  static constexpr std::size_t kMostParts = 32;
  static constexpr std::size_t kPlaceBits = 27;
  static constexpr std::size_t kMostPartLines = (std::size_t{1} << kPlaceBits) - 1;
  static Slot slot_of(std::size_t part, std::size_t k) {
    return static_cast<Slot>((part << kPlaceBits) | k) + 1;
  }
  const Part& part_of(Slot slot) const { return parts_[(slot - 1) >> kPlaceBits]; }
  static std::size_t place_of(Slot slot) { return (slot - 1) & kMostPartLines; }
  const Line& line_of(Slot slot) const { return part_of(slot).lines[place_of(slot)]; }

  std::string_view text() const { return text_.view(); }
  std::size_t line_start(std::size_t at) const;
  ManifestEntry entry_at(std::size_t at, std::string_view path) const;
  Brief brief_of(const Line& l) const;
  // The slot of `path`'s line, 0 when absent.
  Slot find(std::string_view path) const;

  ManifestText text_;
  std::vector<Part> parts_;
  std::size_t count_ = 0;
  std::size_t racy_count_ = 0;
  std::uint64_t racy_bytes_ = 0;
  u128 newest_racy_ = 0;
  std::vector<Slot> slots_;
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
// the rows reads them, without indexing first). A non-UTF-8 file is none and an unreadable
// one an Io error, as for read_file. The file's cache is neither read nor filled.
[[nodiscard]] Result<std::optional<IndexedManifest>> read_index(const ManifestFile& file, bool unless_flagged);

// The reading of single lines that Manifest::parse and ManifestIndex share.
// The pieces of a text, each ending at a line end, to read on several threads.
std::vector<std::string_view> line_pieces(std::string_view text);
// A header line ("# conflicted=", "# uncommitted=", "# written=") sets its value and answers
// true; any other line answers false.
bool read_header_line(std::string_view line, std::optional<bool>& conflicted, std::optional<bool>& uncommitted,
                      std::optional<u128>& written);
// The path and entry of an entry line (exactly seven tab-separated fields), none for any other
// line.
std::optional<std::pair<std::string_view, ManifestEntry>> entry_line(std::string_view line);
// The entry of a line that entry_line accepts.
ManifestEntry entry_line_value(std::string_view line);

}  // namespace manifest

}  // namespace vek
