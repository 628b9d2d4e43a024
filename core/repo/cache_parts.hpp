#pragma once
// The workspace's cached state file trusted a stretch at a time. Beside the file lies
// `.vek/index/pieces-<workspace id>`: the body's check, its length and the values of its whole
// leaves (hash::kLeafBytes each) in its hash tree. When those values and the body's last,
// partial leaf join to the check the file holds, each leaf whose bytes hash to its value is what
// the writer wrote, as surely as a check of the whole body would tell: a query that reads a few
// stretches of a large file hashes those, not tens of megabytes. Anything that does not match
// (no side file, one written for another body, a leaf that hashes otherwise) leaves the query to
// the file checked whole.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/flat/change_table.hpp"
#include "core/hash/hash.hpp"
#include "core/hash/pieces.hpp"
#include "core/util/bytes.hpp"
#include "core/util/vouch.hpp"

namespace vek {
class Repo;
}
namespace vek::fs {
class ReadableFile;
}

namespace vek::repo {

struct CheckedCacheFile;

[[nodiscard]] std::filesystem::path cache_pieces_path(const Repo& repo);

// The side file for a body of `body_size` bytes that hashed to `check`, its whole leaves'
// values `leaves`; replaced without a sync (a torn copy does not join to the check and is
// passed over). Nothing is written for a body of fewer than two whole leaves.
void write_cache_pieces(Repo& repo, const Hash& check, std::uint64_t body_size,
                        std::span<const hash::PieceValue> leaves);

// Whether the side file is there for the body checked as `check` (its head alone is read).
[[nodiscard]] bool cache_pieces_match(Repo& repo, const Hash& check, std::uint64_t body_size);

// Whether the cache file has its side file, by their heads alone (nothing is checked): a command
// that will read a few stretches of the file then need not read it whole ahead.
[[nodiscard]] bool cache_file_has_pieces(Repo& repo);

// The cache file's body, its heads, and which of its stretches may be trusted.
class CacheFileInParts {
 public:
  std::shared_ptr<const void> owner;  // keeps `body` alive
  ByteView body;
  std::vector<Hash> heads;  // sorted, as written (the head lines are outside the check, as ever)

  // Whether `part`, a stretch of `body`, may be trusted: always for a file checked whole;
  // otherwise once each leaf it touches hashes to its value (hashed once, then remembered).
  [[nodiscard]] bool vouch(ByteView part) const;
  // `vouch` as a util::Vouch, for the readers in place; valid while this lives.
  util::Vouch voucher() const;
  bool checked_whole() const { return values_.empty(); }
  // The body's change records, as CheckedCacheFile::change_table finds them, their stretch
  // vouched for; none when they do not read or are not vouched for.
  const flat::ChangeTable* change_table() const;

  // A file checked whole (its change records read once, by it, for every reader).
  static std::shared_ptr<const CacheFileInParts> whole(std::shared_ptr<const CheckedCacheFile> file);
  // A file whose body `leaves` (with its tail) joined to `check`. With `file` (the file the
  // body was mapped from, the body at `body_at` in it), long stretches are hashed as read from
  // it rather than through the body's pages.
  static std::shared_ptr<const CacheFileInParts> in_parts(std::shared_ptr<const void> owner, ByteView body,
                                                        std::vector<Hash> heads,
                                                        std::vector<hash::PieceValue> leaves,
                                                        std::shared_ptr<fs::ReadableFile> file = nullptr,
                                                        std::uint64_t body_at = 0);

 private:
  std::shared_ptr<const CheckedCacheFile> whole_;  // for a file checked whole
  std::shared_ptr<fs::ReadableFile> file_;
  std::uint64_t body_at_ = 0;
  std::vector<hash::PieceValue> values_;  // empty for a file checked whole
  mutable std::vector<char> checked_;
  mutable bool refused_ = false;
  mutable std::mutex mu_;
  mutable std::optional<std::optional<flat::ChangeTable>> table_;
};

// The workspace's cache file to be trusted in parts when its side file serves; else, with
// `or_whole`, the file checked whole (`checked_cache_file`, which also writes the side file for
// the next reader). The file kept for the command, checked whole already, serves first. None
// when the file is missing or fails its check (or without `or_whole`, when it is not kept and
// its side file does not serve).
[[nodiscard]] std::shared_ptr<const CacheFileInParts> cache_file_in_parts(Repo& repo, bool or_whole = true);

}  // namespace vek::repo
