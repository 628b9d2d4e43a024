#pragma once
// The id a content would get as a stored blob, computed without storing anything.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/error/io_error.hpp"
#include "core/fs/fs.hpp"
#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"

namespace vek::repo {

// Chunks by `chunk::split`, each named as a chunk object, listed in a `Blob` record named as
// a blob object: the hash that storing the same bytes returns.
[[nodiscard]] Hash blob_hash(ByteView content);

// Contents at least this long are read, hashed, stored and written a window at a time
// rather than held whole.
inline constexpr std::uint64_t kStreamAbove = 16u << 20;

// What one pass over a content gives: its blob id, the ids of its chunks in order, its plain
// BLAKE3 digest (the manifest's) and its length.
struct StreamedBlob {
  Hash id{};
  std::vector<Hash> chunks;
  Hash digest{};
  std::uint64_t length = 0;
};

// `blob_hash` for a content that arrives in pieces, holding a few chunks at most. With
// `each_chunk`, every chunk is also handed over as it is cut (false stops the pass).
class BlobHasher {
 public:
  using EachChunk = std::function<bool(const Hash& id, ByteView chunk)>;
  explicit BlobHasher(EachChunk each_chunk = {});
  ~BlobHasher();
  BlobHasher(const BlobHasher&) = delete;
  BlobHasher& operator=(const BlobHasher&) = delete;

  // False once `each_chunk` has asked to stop.
  bool update(ByteView piece);
  // None when `each_chunk` asked to stop.
  [[nodiscard]] std::optional<StreamedBlob> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads an open file from where it stands to its end in a bounded window, handing each piece
// to `each` (false stops early, leaving the rest unread); read through `fs`.
[[nodiscard]] std::expected<void, IoError> read_pieces(fs::FileSystem& fs, int fd,
                                                       const std::function<bool(ByteView)>& each);

// The streamed hash of an open file's rest; `each_chunk` as for BlobHasher. An error is the
// read's, or "stopped" when `each_chunk` asked to stop.
[[nodiscard]] std::expected<StreamedBlob, IoError> hash_file(fs::FileSystem& fs, int fd,
                                                             BlobHasher::EachChunk each_chunk = {});

}  // namespace vek::repo
