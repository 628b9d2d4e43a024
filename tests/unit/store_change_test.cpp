/*
 * Checks how a change whose insert text is kept apart from it goes into the store and comes back.
 * One test stores such a change, reads it through several readers, then deletes a chunk and the
 * blob to see which of them the error names. The others hand the change reader an object of the
 * wrong kind and a malformed record, and make a file creation fail while a change is being stored.
 */
#include "core/cbor/cbor.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::StoreFixture;

using ChangeStore = StoreFixture;

// A version 3 change with one insert large enough to go to a text blob.
Change large_change() {
  Change c;
  c.version = 3;
  c.change_id.bytes[0] = 7;
  c.message = "big insert";
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line number " + std::to_string(i) + " of a large insert\n";
  c.edits.push_back(Edit::insert(NodeId{}, Vertex::start(), Vertex::end(), Lines::from_bytes(to_bytes(text))));
  return c;
}

TEST_F(ChangeStore, ChangeRoundTripListsItsTextBlobs) {
  Change c = large_change();
  auto id = store->put_change(c);
  ASSERT_TRUE(id) << id.error().to_string();
  auto r = store->get_change(*id);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->first, c);
  ASSERT_GE(r->second.size(), 2u);  // the blob, then its chunks
  auto blob = store->read_object(r->second[0]);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->kind, ObjectKind::Blob);
  EXPECT_EQ(*store->load_change(*id), c);
  auto header = store->get_change_header(*id);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->message, "big insert");
  auto streamed = store->get_change_streamed(*id);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->texts.size(), 1u);

  // The chunk gone: the change names it as its missing text blob; the header still reads.
  std::filesystem::remove(store->loose_path(r->second[1]));
  auto missing_chunk = store->get_change(*id);
  ASSERT_FALSE(missing_chunk);
  EXPECT_EQ(missing_chunk.error().to_string(), "corrupt object " + id->to_hex() + ": its text blob " +
                                                   r->second[1].to_hex_prefix(12) + " is missing");
  // With both objects gone the error names the blob, not the chunk, so the chunk has to be deleted
  // first for both messages to be seen.
  std::filesystem::remove(store->loose_path(r->second[0]));
  auto missing_blob = store->get_change(*id);
  ASSERT_FALSE(missing_blob);
  EXPECT_EQ(missing_blob.error().to_string(), "corrupt object " + id->to_hex() + ": its text blob " +
                                                  r->second[0].to_hex_prefix(12) + " is missing");
  EXPECT_TRUE(store->get_change_header(*id));
}

TEST_F(ChangeStore, WrongKindAndBrokenRecords) {
  Hash blob = put("x", ObjectKind::Blob);
  auto r = store->get_change(blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "object " + blob.to_hex() + " is a blob, expected change");
  // The explicit length is needed because the zero byte would otherwise end the literal after one
  // byte. The put takes the record undecoded, so the error appears only in get_change.
  Hash bad = put(std::string_view("\xa1\x00\x01", 3), ObjectKind::Change);  // {0: 1}: no other field
  auto broken = store->get_change(bad);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("corrupt object " + bad.to_hex() + ": schema: missing field"))
      << broken.error().to_string();
}

TEST_F(ChangeStore, FailedTextBlobsKeepTheChangeOut) {
  Change c = large_change();
  ffs.inject({fs::FaultyFs::Op::Create, "loose"});
  auto r = store->put_change(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Io);
  // Faults are cleared first, so the retry below shows that the same change can still be stored.
  ffs.clear();
  EXPECT_EQ(loose_count(), 0u);
  ASSERT_TRUE(store->put_change(c));
}

}  // namespace
}  // namespace vek
