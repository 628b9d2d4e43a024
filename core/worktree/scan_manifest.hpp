#pragma once
// What the working-copy scan asks of a manifest, with the hex texts held as the hashes they
// spell: a large tree's scan consults every file's entry, and the manifest's text (some 200
// bytes a file, most of it hex) and its parsed rows were held beside the scan's own entries.
// Read from the text, its pages are handed back as each stretch is parsed; nothing points into it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/worktree/manifest.hpp"
#include "core/worktree/manifest_index.hpp"
#include "core/worktree/scanned_entry.hpp"

namespace vek {

class ScanManifest {
 public:
  // One path's entry, as Manifest's rows give it. A digest or graph key that is not 64
  // lowercase hex digits names no hash: it is held as absent, which is all any test of it
  // could find (it equals no hash's text).
  class Row {
   public:
    std::uint64_t size() const { return size_; }
    u128 mtime_ns() const { return (u128{mtime_high_} << 64) | mtime_low_; }
    bool executable() const { return (flags_ & kExecutable) != 0; }
    std::optional<Hash> digest() const { return (flags_ & kDigest) != 0 ? std::optional<Hash>(digest_) : std::nullopt; }
    std::optional<Hash> graph_key() const {
      return (flags_ & kGraphKey) != 0 ? std::optional<Hash>(graph_key_) : std::nullopt;
    }
    bool has_content_hash() const { return (flags_ & kContentHash) != 0; }

   private:
    friend class ScanManifest;
    static constexpr std::uint32_t kExecutable = 1, kDigest = 2, kGraphKey = 4, kContentHash = 8;
    std::uint64_t size_ = 0;
    std::uint64_t mtime_low_ = 0, mtime_high_ = 0;
    Hash digest_{};
    Hash graph_key_{};
    std::uint32_t path_at_ = 0;  // in its part's paths; it ends where the next row's starts
    std::uint32_t flags_ = 0;
  };

  ScanManifest() = default;
  ScanManifest(ScanManifest&&) noexcept = default;
  ScanManifest& operator=(ScanManifest&&) noexcept = default;

  // The same entries and flags as Manifest::parse gives of the text. With `valid_utf8`, each
  // stretch of the text is checked as it is read, and the answer put there.
  static ScanManifest parse(ManifestText text, bool* valid_utf8 = nullptr);
  static ScanManifest of(const Manifest& manifest);
  // The same as parse gives of the text the index was read from (and found valid UTF-8), made
  // from what the index holds: its paths, sizes and times are taken over, and only the hex
  // fields are read from the text again.
  static ScanManifest of(ManifestIndex&& index);

  bool conflicted = false;
  bool uncommitted = false;
  u128 written() const { return written_; }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Row* find(std::string_view path) const;
  // The same, and the entry's place among the paths in path order (0 for the first path).
  const Row* find(std::string_view path, std::uint32_t& rank) const;
  std::optional<Hash> content_hash(const Row& row) const;
  // The bytes of the files whose recorded time lies within the racy window: a scan reads them,
  // but for those the quick check read already (found_by_content).
  std::uint64_t racy_bytes() const;
  // True when the entry's size and time match and its time lies outside the racy window.
  bool vouches_for(std::string_view path, const FileStat& stat) const;
  // True when the walk of the quick status just before found the file at this place in path
  // order as its row records it (ManifestIndex::found_as_recorded): a regular file of the
  // row's size, time and executable bit, the time outside the racy window.
  bool found_as_recorded(std::uint32_t rank) const {
    return rank < found_.size() * 64 && (found_[rank / 64] >> (rank % 64) & 1) != 0;
  }
  // True when that walk read the racy file at this place and found its row's size, time,
  // executable bit and digest (ManifestIndex::found_by_content).
  bool found_by_content(std::uint32_t rank) const {
    return rank < read_.size() * 64 && (read_[rank / 64] >> (rank % 64) & 1) != 0;
  }
  // `fn(path, content hash)` for every row that records a content hash, in no particular order
  // (a path a text repeats may come more than once).
  template <class Fn>
  void each_content_hash(Fn&& fn) const {
    for (const Part& part : parts_)
      for (const auto& [k, hash] : part.content_hashes) fn(path_of(part.rows[k], part), hash);
  }
  // Every path's entry in path order, until `fn` answers false.
  template <class Fn>
  void each_in_order(Fn&& fn) const {
    for (std::uint32_t k = 0; k < count_; ++k) {
      const std::uint32_t id = order_.empty() ? k : order_[k];
      const Part* part = nullptr;
      const Row& r = row(id, &part);
      if (!fn(path_of(r, *part), r)) return;
    }
  }

 private:
  struct Part {
    std::uint32_t first = 0;  // the id of its first row
    std::vector<Row> rows;
    std::string paths;
    std::vector<std::pair<std::uint32_t, Hash>> content_hashes;  // by row index in the part
  };
  const Row& row(std::uint32_t id, const Part** part) const;
  static std::string_view path_of(const Row& r, const Part& p);
  static void add(Part& part, std::string_view path, const ManifestEntry& e);
  // The row's digest, graph key and content hash, each kept where the text is one.
  static void set_hashes(Part& part, std::uint32_t row, std::string_view digest, std::optional<std::string_view> key,
                         const std::optional<Hash>& content);
  void finish();  // the index by path, each path's last row winning, and the path order

  u128 written_ = 0;
  std::vector<Part> parts_;
  std::uint32_t count_ = 0;             // distinct paths
  std::vector<std::uint32_t> slots_;    // open addressing: place in path order + 1, 0 for empty
  std::vector<std::uint32_t> order_;    // ids in path order; empty when that is 0, 1, 2, ...
  std::vector<std::uint64_t> found_;    // a bit by place in path order: found_as_recorded
  std::vector<std::uint64_t> read_;     // the same for found_by_content
};

namespace manifest {

// The manifest as the scan asks it, read as read_file reads it (none when there is no file
// or a non-UTF-8 one; an unreadable file is an Io error); a cached manifest of the same file serves,
// and so does `indexed`, an index read before of the same file.
[[nodiscard]] Result<std::optional<ScanManifest>> read_for_scan(const ManifestFile& file,
                                                                std::optional<IndexedManifest> indexed = std::nullopt);

}  // namespace manifest

}  // namespace vek
