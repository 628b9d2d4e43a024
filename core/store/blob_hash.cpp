/*
 * Computes blob ids without storing, either from content in memory or from pieces as they arrive.
 * Each chunk is hashed as a chunk object, and the encoded list of those ids with the total length
 * is hashed as the blob. For a file, hash_file drives read_pieces into a BlobHasher, whose update
 * calls must all precede its one finish.
 */
#include "core/store/blob_hash.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/chunk/chunk.hpp"
#include "core/objects/blob.hpp"

namespace vek::repo {

Hash blob_hash(ByteView content) {
  Blob blob;
  blob.length = content.size();
  for (ByteView piece : chunk::split(content)) blob.chunks.push_back(hash::object_id(ObjectKind::Chunk, piece));
  return hash::object_id(ObjectKind::Blob, blob.encode());
}

// The cutter's callback captures this, so a State must stay at one address; BlobHasher keeps it on
// the heap. The cutter is declared last, after the members its callback uses.
struct BlobHasher::State {
  explicit State(EachChunk each)
      : each_chunk(std::move(each)), cutter([this](ByteView chunk) {
          const Hash id = hash::object_id(ObjectKind::Chunk, chunk);
          blob.chunks.push_back(id);
          return !each_chunk || each_chunk(id, chunk);
        }) {}
  EachChunk each_chunk;
  Blob blob;
  hash::Hasher digest;
  chunk::Streamer cutter;
};

BlobHasher::BlobHasher(EachChunk each_chunk) : state_(std::make_unique<State>(std::move(each_chunk))) {}
BlobHasher::~BlobHasher() = default;

bool BlobHasher::update(ByteView piece) {
  state_->blob.length += piece.size();
  state_->digest.update(piece);
  return state_->cutter.feed(piece);
}

// The cutter finishes first because it may still hand over chunks, and the blob is encoded before
// its chunk list is moved out.
std::optional<StreamedBlob> BlobHasher::finish() {
  if (!state_->cutter.finish()) return std::nullopt;
  StreamedBlob out;
  out.id = hash::object_id(ObjectKind::Blob, state_->blob.encode());
  out.length = state_->blob.length;
  out.digest = state_->digest.finalize();
  out.chunks = std::move(state_->blob.chunks);
  return out;
}

std::expected<void, IoError> read_pieces(fs::FileSystem& fs, int fd, const std::function<bool(ByteView)>& each) {
  // A chunk's worth per read: few calls, and a window far below any memory bound. A small
  // file gets a buffer of its own size (one byte more tells its end in the same read), and
  // the buffer is not cleared first: the dirty test digests many such files.
  constexpr std::size_t kWindow = 1u << 20;
  std::size_t room = kWindow;
  // One byte over the size, within 4096 bytes and 1 MiB: an empty file gets 4096, a 10000-byte
  // file 10001. A failed stat or a non-regular file keeps the full window.
  if (struct ::stat st; fs.stat_handle(fd, st) && S_ISREG(st.st_mode))
    room = std::clamp<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096, kWindow);
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(room);
  for (;;) {
    const long n = fs.read_handle(fd, std::span<std::uint8_t>(buf.get(), room));
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return {};
    // An early stop returns success just like end of file, so the caller has to remember that it
    // stopped.
    if (!each(ByteView(buf.get(), static_cast<std::size_t>(n)))) return {};
  }
}

std::expected<StreamedBlob, IoError> hash_file(fs::FileSystem& fs, int fd, BlobHasher::EachChunk each_chunk) {
  BlobHasher hasher(std::move(each_chunk));
  bool going = true;
  auto read = read_pieces(fs, fd, [&](ByteView piece) { return going = hasher.update(piece); });
  if (!read) return std::unexpected(std::move(read.error()));
  // A stopped pass skips finish, since its chunk list covers only part of the file.
  auto done = going ? hasher.finish() : std::nullopt;
  if (!done) return std::unexpected(IoError::other("stopped"));
  return std::move(*done);
}

}  // namespace vek::repo
