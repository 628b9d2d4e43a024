#pragma once
// The per-workspace manifest: what the last snapshot found, or the last checkout wrote, in
// every tracked file, so that unchanged files need not be read again. It is a cache: a
// missing manifest only costs a full rescan.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/hash/hash.hpp"
#include "core/worktree/scan_map.hpp"
#include "core/worktree/scanned_entry.hpp"
#include "core/util/bytes.hpp"

namespace vek {

// One recorded file. The texts are views into the manifest they were read from, which keeps
// them alive for as long as any copy of it exists.
struct ManifestEntry {
  u128 mtime_ns = 0;
  std::string_view digest;
  std::optional<std::string_view> graph_key;
  std::uint64_t size = 0;
  std::optional<Hash> content_hash;
  bool executable = false;
  bool operator==(const ManifestEntry&) const = default;
};

// The bytes of a manifest file: a large one is mapped (its pages come from the page cache,
// nothing is copied), a small one owned. Manifests are only ever replaced by renaming, never
// rewritten in place, so a mapping keeps seeing the file it was made from.
class ManifestText {
 public:
  ManifestText() = default;
  explicit ManifestText(Bytes owned) : bytes_(fs::FileBytes::from_bytes(std::move(owned))) {}
  explicit ManifestText(fs::FileBytes bytes) : bytes_(std::move(bytes)) {}
  std::string_view view() const {
    const ByteView v = bytes_.view();
    return {reinterpret_cast<const char*>(v.data()), v.size()};
  }
  // Hands the mapped pages wholly inside `part` (a range of view()) back to the page cache:
  // they are read again from there if touched. Nothing for bytes read into memory.
  void let_go_of(std::string_view part) const;

 private:
  fs::FileBytes bytes_;
};

// The entries of a manifest sorted by path, with the text they point into. Built once and
// never changed; found by path through a hash index, so lookups from many threads are cheap.
class ManifestEntries {
 public:
  using value_type = std::pair<std::string_view, ManifestEntry>;
  using const_iterator = const value_type*;

  ManifestEntries() = default;
  ManifestEntries(const ManifestEntries&) = delete;
  ManifestEntries& operator=(const ManifestEntries&) = delete;
  ~ManifestEntries();

  const_iterator begin() const { return rows_; }
  const_iterator end() const { return rows_ + count_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != end(); }
  // The whole text the entries were read from.
  std::string_view text() const { return text_.view(); }

 private:
  friend struct Manifest;
  void finish();  // sorts, keeps the last line of each path, and builds the index

  ManifestText text_;
  // Raw storage filled in place by the parse (the rows are trivially destructible).
  value_type* rows_ = nullptr;
  std::size_t count_ = 0;
  std::vector<std::uint32_t> slots_;  // open addressing: row index + 1, 0 for empty
};

// What a read manifest holds besides its flags; never changed after reading, so a cached
// manifest and its copies share one.
struct ManifestBody {
  u128 written = 0;
  ManifestEntries entries;
};

struct Manifest {
  bool conflicted = false;
  bool uncommitted = false;
  std::shared_ptr<const ManifestBody> body;  // never null

  static Manifest empty();
  // The text of a manifest file; malformed lines are dropped, malformed numbers read as 0
  // (sizes, times) or as the largest value (the written time).
  static Manifest parse(std::string_view text);
  static Manifest parse(ManifestText text);

  u128 written() const { return body->written; }
  const ManifestEntries& entries() const { return body->entries; }
  const ManifestEntry* find(std::string_view path) const;

  // True when the entry's size and time match and its time lies outside the racy window.
  bool vouches_for(std::string_view path, const FileStat& stat) const;

  // One entry line, tab separated, with its line feed; "-" stands for an absent value.
  static std::string format_entry(std::string_view path, std::uint64_t size, u128 mtime_ns, std::string_view digest,
                                  const std::optional<Hash>& content_hash, const std::optional<std::string>& graph_key,
                                  bool executable);
  // The same line appended to `out`, without a string of its own.
  static void append_entry(std::string& out, std::string_view path, std::uint64_t size, u128 mtime_ns,
                           std::string_view digest, const std::optional<Hash>& content_hash,
                           const std::optional<std::string>& graph_key, bool executable);
  // The text's lines, each ended by "\n", without the lines that begin "# written=".
  static std::string lines_without_written(std::string_view text);
};

// ---- checkout: entries carried over from the manifest read before
// One path's entry in a manifest to write: a recorded entry carried over (its size, time,
// digest and graph key, with the executable state and content hash given here), or a scan
// entry. With neither, the path has no entry.
struct ManifestLine {
  std::string_view path;
  const ManifestEntry* recorded = nullptr;
  const ScannedEntry* scanned = nullptr;
  bool executable = false;         // of a recorded entry
  bool with_content_hash = false;  // a recorded entry keeps its content hash; else none
};

// How write_manifest_lines writes: checkout gives the time its check began as the written
// time, so that the racy entries it kept unread stay racy, and leaves the file unsynced, since
// the manifest is a cache whose loss after a crash only makes the next look read more.
struct ManifestWriteOptions {
  std::optional<u128> written;  // instead of the clock's time
  bool synced = true;
};

// The Repo's cache of the last manifest read, with the identity of the file it came from.
struct ManifestCacheCell {
  Manifest manifest;
  u128 mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
};

// One workspace's manifest file and the cache of its last read, which its owner keeps: reads
// fill the cache, writes empty it.
struct ManifestFile {
  fs::FileSystem& fs;
  std::filesystem::path dir;  // the workspace's directory, created by a write when absent
  std::optional<ManifestCacheCell>& cache;
  std::filesystem::path path() const { return dir / "manifest"; }
};

namespace manifest {

// Seconds and nanoseconds since the epoch as one number; 0 when absent or before the epoch.
u128 mtime_ns(const fs::FileInfo& info);
u128 mtime_ns(const struct ::stat& st);

// Unsigned decimal text (an optional leading "+"), none when it is not one or does not fit.
std::optional<u128> parse_u128(std::string_view text);
std::string format_u128(u128 value);

// The wall-clock time in nanoseconds since the epoch; 0 before the epoch.
u128 now_ns();

// None when there is no manifest file, and when it is not UTF-8: such a damaged file is
// removed, with a warning (util::warn), so the scan writes it anew. An unreadable file is an
// Io error. A file unchanged in time, size and inode since the cached read answers from the cache.
[[nodiscard]] Result<std::optional<Manifest>> read_file(const ManifestFile& file);
// What keeps a manifest file from serving, found without changing anything (for doctor).
struct Problem {
  bool corrupt = false;  // its bytes are not a manifest's: reading it sets it aside
  std::string text;      // "not valid UTF-8", or the I/O failure
};
// None when the file reads as a manifest or there is none.
[[nodiscard]] std::optional<Problem> problem(fs::FileSystem& fs, const std::filesystem::path& path);
// Records the scan map (content hashes overridden by `content_hashes`); `root` is the working
// copy's. An unchanged manifest whose entries all lie outside the racy window keeps its file
// and written time.
[[nodiscard]] Result<void> write_scan(const ManifestFile& file, const std::filesystem::path& root, bool conflicted,
                                      bool uncommitted, const ScanMap& scan,
                                      const std::map<std::string, Hash>& content_hashes);
// write_scan of the lines `line(0)` … `line(count - 1)`, given in path order (no content
// hashes overridden). `line` is called from several threads at once.
[[nodiscard]] Result<void> write_lines(const ManifestFile& file, const std::filesystem::path& root, bool conflicted,
                                       bool uncommitted, std::size_t count,
                                       const std::function<ManifestLine(std::size_t)>& line,
                                       const ManifestWriteOptions& options);

}  // namespace manifest

}  // namespace vek
