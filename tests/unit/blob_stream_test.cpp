// Contents cut, hashed and stored a window at a time must give exactly what the whole-buffer
// way gives: the same chunk cuts, chunk ids, blob id, digest and stored chunk list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/chunk/chunk.hpp"
#include "core/fs/files.hpp"
#include "core/store/blob_hash.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

using chunk::kMaxSize;

// Deterministic bytes; `zeros` gives long runs that cut only at the maximum size.
Bytes content_of(std::size_t n, std::uint64_t seed, bool zeros = false) {
  Bytes out(n);
  if (zeros) return out;
  std::uint64_t x = seed;
  for (auto& b : out) {
    // A linear congruential step modulo 2^64. The top byte is taken because the low bits of such a
    // generator repeat after short periods, which would make the content less random for the
    // chunker.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<std::uint8_t>(x >> 56);
  }
  return out;
}

struct Case {
  std::string name;
  Bytes content;
};

// The sizes sit on and around the maximum chunk size, where a window handled wrongly would show.
// The random contents let the data choose the cuts, and the zeros force them at the maximum.
std::vector<Case> boundary_cases() {
  // Three maximum-size runs of zeros followed by random bytes: the cutting has to change from
  // forced cuts to cuts chosen by content within one stream.
  Bytes mixed = content_of(3 * kMaxSize, 9, true);
  Bytes tail = content_of(kMaxSize + 17, 10);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  return {
      {"empty", {}},
      {"one byte", {0x2a}},
      {"exactly a max chunk (random)", content_of(kMaxSize, 1)},
      {"exactly a max chunk (zeros)", content_of(kMaxSize, 0, true)},
      {"max chunk + 1 (random)", content_of(kMaxSize + 1, 2)},
      {"max chunk + 1 (zeros)", content_of(kMaxSize + 1, 0, true)},
      {"twice the window - 1", content_of(2 * kMaxSize - 1, 3)},
      {"several MB random", content_of(5 * 1000 * 1000 + 3, 4)},
      {"zeros then random", std::move(mixed)},
  };
}

// The expected ids, taken from the whole-buffer split and so independent of any streaming.
std::vector<Hash> split_ids(ByteView content) {
  std::vector<Hash> out;
  for (ByteView piece : chunk::split(content)) out.push_back(hash::object_id(ObjectKind::Chunk, piece));
  return out;
}

// Fed in pieces of these sizes, cycling; 0 stands for the whole content at once.
const std::vector<std::vector<std::size_t>> kFeeds = {{0}, {1}, {4096}, {kMaxSize - 1}, {kMaxSize + 1}, {7, 300000, 1}};

// The last piece is trimmed to what is left, so the pieces add up to the content exactly. With {7,
// 300000, 1} the pieces run 7, 300000, 1, 7 and so on. For empty content the callback is not
// called at all, so finish() alone has to give the right result.
void feed_in_pieces(ByteView content, const std::vector<std::size_t>& sizes,
                    const std::function<void(ByteView)>& feed) {
  std::size_t at = 0, k = 0;
  while (at < content.size()) {
    std::size_t n = sizes[k++ % sizes.size()];
    if (n == 0) n = content.size();
    n = std::min(n, content.size() - at);
    feed(content.subspan(at, n));
    at += n;
  }
}

// The size of the pieces fed must not influence where the cuts fall; each content therefore goes
// through every feed pattern and is compared with one result computed from the whole buffer.
TEST(BlobStream, StreamedCutsAndIdsEqualTheWholeBufferOnes) {
  for (const Case& c : boundary_cases()) {
    const std::vector<ByteView> whole = chunk::split(c.content);
    const Hash want_id = repo::blob_hash(c.content);
    const Hash want_digest = hash::blake3(c.content);
    for (const auto& sizes : kFeeds) {
      SCOPED_TRACE(c.name + ", first piece size " + std::to_string(sizes.front()));
      std::vector<Bytes> cut;
      chunk::Streamer streamer([&](ByteView piece) {
        // The bytes are copied during the callback, so the comparison below does not depend on how
        // long the streamer keeps its window.
        cut.emplace_back(piece.begin(), piece.end());
        return true;
      });
      feed_in_pieces(c.content, sizes, [&](ByteView p) { EXPECT_TRUE(streamer.feed(p)); });
      // The end of the input is known only here, so the last chunk may still be waiting; comparing
      // before this call could miss it.
      EXPECT_TRUE(streamer.finish());
      // An assertion and not an expectation, because the loop indexes whole by the positions in
      // cut.
      ASSERT_EQ(cut.size(), whole.size());
      for (std::size_t i = 0; i < cut.size(); ++i)
        EXPECT_TRUE(std::equal(cut[i].begin(), cut[i].end(), whole[i].begin(), whole[i].end())) << "chunk " << i;

      // The same feeding again, now for the hashes: blob id, chunk ids in order, digest and length
      // all come from one pass.
      repo::BlobHasher hasher;
      feed_in_pieces(c.content, sizes, [&](ByteView p) { EXPECT_TRUE(hasher.update(p)); });
      auto done = hasher.finish();
      ASSERT_TRUE(done.has_value());
      EXPECT_EQ(done->id, want_id);
      EXPECT_EQ(done->chunks, split_ids(c.content));
      EXPECT_EQ(done->digest, want_digest);
      EXPECT_EQ(done->length, c.content.size());
    }
  }
}

// The content is three times the maximum chunk size, so it has at least three chunks. The callback
// refuses the second, and the count staying at 2 shows that the third is not offered. A stopped
// pass cannot be finished into a blob id.
TEST(BlobStream, AStopAskedForEndsThePass) {
  const Bytes content = content_of(3 * kMaxSize, 5);
  int seen = 0;
  repo::BlobHasher hasher([&](const Hash&, ByteView) { return ++seen < 2; });
  EXPECT_FALSE(hasher.update(content));
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(hasher.finish().has_value());
}

using BlobStreamStore = StatesRepoFixture;

// The file is stored by streaming and its bytes from memory, into the same repo, with compression
// allowed and with it turned off. Both must give one id, and the stored record must list the same
// chunks.
TEST_F(BlobStreamStore, StoringAFileStreamedEqualsStoringItsBytes) {
  Repo r = init_repo();
  for (const Case& c : boundary_cases()) {
    for (bool nocompress : {false, true}) {
      SCOPED_TRACE(c.name + (nocompress ? ", nocompress" : ""));
      const auto file = dir.path() / "content.bin";
      {
        // O_TRUNC matters: the file is reused, and a shorter content would otherwise keep the tail
        // of the one before.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(repo::write_all(fd, c.content));
        ::close(fd);
      }
      // Opened afresh, so reading starts at offset 0; the descriptor used for writing stood at the
      // end.
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      auto streamed = r.store_blob_from_file(fd, nocompress);
      ::close(fd);
      ASSERT_TRUE(streamed.has_value()) << streamed.error().to_string();
      auto whole = r.store_blob_batched(c.content, nocompress);
      ASSERT_TRUE(whole.has_value());
      EXPECT_EQ(streamed->id, *whole);
      EXPECT_EQ(streamed->digest, hash::blake3(c.content));

      auto record = r.read_blob_record(*whole);
      ASSERT_TRUE(record.has_value()) << record.error().to_string();
      EXPECT_EQ(record->chunks, streamed->chunks);
      EXPECT_EQ(record->chunks, split_ids(c.content));
      EXPECT_EQ(record->length, c.content.size());
      Bytes joined;
      std::size_t calls = 0;
      // The chunks must arrive once each and in the record's order, or the joined bytes would not
      // equal the content. None may exceed the maximum size, so a reader can work with a bounded
      // buffer.
      auto each = r.for_each_blob_chunk(*record, [&](ByteView piece) -> Result<void> {
        ++calls;
        EXPECT_LE(piece.size(), kMaxSize);
        joined.insert(joined.end(), piece.begin(), piece.end());
        return {};
      });
      ASSERT_TRUE(each.has_value()) << each.error().to_string();
      EXPECT_EQ(calls, record->chunks.size());
      EXPECT_EQ(joined, c.content);
    }
  }
}

// Asks for an object under the wrong kind at both levels: a chunk's hash read as a blob record,
// then a blob whose list names a change object. Each must come back as an error that mentions the
// kind expected, not as content.
TEST_F(BlobStreamStore, ABlobRecordOfAnotherKindIsACleanError) {
  Repo r = init_repo();
  auto chunk = r.store.put(ObjectKind::Chunk, content_of(10, 1));
  ASSERT_TRUE(chunk.has_value());
  auto record = r.read_blob_record(*chunk);
  ASSERT_FALSE(record.has_value());
  EXPECT_NE(record.error().to_string().find("blob"), std::string::npos) << record.error().to_string();
  // Built by hand, since storing real content would list only chunk objects.
  Blob wrong;
  wrong.length = 10;
  wrong.chunks.push_back(*r.store.put(ObjectKind::Change, content_of(4, 2)));
  auto each = r.for_each_blob_chunk(wrong, [](ByteView) -> Result<void> { return {}; });
  ASSERT_FALSE(each.has_value());
  EXPECT_NE(each.error().to_string().find("chunk"), std::string::npos) << each.error().to_string();
}

}  // namespace
}  // namespace vek::testing
