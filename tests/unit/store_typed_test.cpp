/*
 * These tests cover the store's typed layer: states, text contents with their chunks, the sink
 * that feeds contents to the store, and chunks kept uncompressed. Expected ids are computed beside
 * the store from the same split and hash functions, then looked up in it. Faults come from the
 * fixture's file system, and the pack test reads the entry flags directly.
 */
#include "core/chunk/chunk.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/state_object.hpp"
#include "core/util/random.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::StoreFixture;

using TypedStore = StoreFixture;

// Builds the blob by hashing each piece but stores nothing, so a test knows the ids before the
// store has seen the content.
TextBlobItem item_of(const Bytes& content) {
  TextBlobItem it;
  it.content = content;
  it.blob.length = content.size();
  for (ByteView piece : chunk::split(content)) it.blob.chunks.push_back(hash::object_id(ObjectKind::Chunk, piece));
  return it;
}

// With random bytes, two equal pieces are practically impossible, so the loose object count below
// can be exact.
Bytes noise(std::size_t n) {
  Bytes b(n);
  random::fill(b);
  return b;
}

TEST_F(TypedStore, StatesReadBackAndKindsAreChecked) {
  Hash a, b;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  auto id = store->put_state({a, b});
  ASSERT_TRUE(id);
  auto heads = store->get_state(*id);
  ASSERT_TRUE(heads);
  EXPECT_EQ(*heads, (std::vector<Hash>{a, b}));

  Hash change = put("not a state", ObjectKind::Change);
  auto wrong = store->get_state(change);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "object " + change.to_hex() + " is a change, expected state");

  // Stored through the untyped put, with b (first byte 2) before a (first byte 1). Reading it as a
  // state is what reports the wrong order.
  Hash bad = *store->put(ObjectKind::State, StateObject::encode(std::vector<Hash>{b, a}));
  auto r = store->get_state(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "object schema: state heads must be sorted and unique");
}

TEST_F(TypedStore, PutContentsStoresChunksOnceAndBlobsAfterThem) {
  Bytes content = noise(3 * chunk::kMaxSize);
  std::vector<TextBlobItem> items = {item_of(content), item_of(content)};
  ASSERT_GT(items[0].blob.chunks.size(), 1u);
  ASSERT_TRUE(store->put_contents(items));
  Hash blob_id = hash::object_id(ObjectKind::Blob, items[0].blob.encode());
  EXPECT_TRUE(store->contains(blob_id));
  for (const auto& c : items[0].blob.chunks) EXPECT_TRUE(store->contains(c));
  EXPECT_EQ(loose_count(), items[0].blob.chunks.size() + 1);  // no batch: loose, and once

  // A blob already stored: none of its chunks is looked at again.
  for (const auto& c : items[0].blob.chunks) std::filesystem::remove(store->loose_path(c));
  // Skipping is sound only while a blob is written after all its chunks, because its presence then
  // vouches for them.
  ASSERT_TRUE(store->put_contents(std::span<const TextBlobItem>(items.data(), 1)));
  for (const auto& c : items[0].blob.chunks) EXPECT_FALSE(store->contains(c));
}

TEST_F(TypedStore, SinkKeepsTheFirstStoreErrorAndStops) {
  std::optional<StoreError> slot;
  auto sink = store::store_sink(*store, slot);
  std::vector<TextBlobItem> items = {item_of(to_bytes("some text\n"))};
  EXPECT_TRUE(sink(items));
  EXPECT_FALSE(slot);
  // From here, creating a file whose path contains "loose" fails. The sink can only answer false,
  // so the error itself travels through slot.
  ffs.inject({fs::FaultyFs::Op::Create, "loose"});
  std::vector<TextBlobItem> more = {item_of(to_bytes("other text\n"))};
  EXPECT_FALSE(sink(more));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->kind, StoreError::Kind::Io);
  EXPECT_FALSE(store->contains(hash::object_id(ObjectKind::Blob, more[0].blob.encode())));
}

TEST_F(TypedStore, NocompressChunksStayRawInABatchPack) {
  Bytes compressible(20000, 'c');
  auto g = store->begin_batch();
  ASSERT_TRUE(store->put(ObjectKind::Chunk, Bytes(kBatchMaxBytes + 1, 0)));  // spilled
  auto id = store->put_chunk_nocompress(compressible);
  ASSERT_TRUE(id);
  Hash other = *store->put(ObjectKind::Chunk, Bytes(20000, 'd'));
  ASSERT_TRUE(g.finish());
  const Pack& pack = *store->packs()[0];
  // Both contents are 20000 equal bytes and would shrink well. The differing flag therefore comes
  // from the put call used, not from the data.
  EXPECT_EQ(pack.find(*id)->flags, 0);
  EXPECT_EQ(pack.find(other)->flags, 1);
  EXPECT_EQ(store->read_object(*id)->body, compressible);
}

}  // namespace
}  // namespace vek
