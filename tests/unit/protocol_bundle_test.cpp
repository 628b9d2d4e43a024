// Bundles on the wire: the empty bundle's bytes, text blobs sent once, decoding against the
// bundle's own objects, and the errors in the order the fields are taken.
#include <gtest/gtest.h>

#include "core/cbor/cbor.hpp"
#include "core/chunk/chunk.hpp"
#include "core/protocol/bundle.hpp"
#include "tests/unit/protocol_fixtures.hpp"

namespace vek {
namespace {

using cbor::Value;
using testing::filled_hash;
using testing::filled_node;

Value U(std::uint64_t n) { return Value::uint(n); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value A(cbor::Array a) { return Value::array(std::move(a)); }
Value M(cbor::Map m) { return Value::map(std::move(m)); }
Value By(Bytes b) { return Value::bytes(std::move(b)); }

template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

// A version-3 change whose one insert is large enough to go to a text blob.
Change change_with_text(std::uint8_t id, const Lines& lines) {
  Change c;
  c.change_id.bytes.fill(id);
  c.message = "m" + std::to_string(id);
  c.edits = {Edit::insert(filled_node(2), Vertex::start(), Vertex::end(), lines)};
  return c;
}

std::size_t count_kind(const Value& bundle, std::string_view kind) {
  std::size_t n = 0;
  for (const Value& o : bundle.as_map().at(2).as_array()) n += o.as_array()[0].as_text() == kind;
  return n;
}

TEST(ProtocolBundle, EmptyBundleBytesAndOptionalPolicies) {
  Bytes empty = protocol::encode_bundle(Bundle{});
  EXPECT_EQ(empty, (Bytes{0xa4, 0x00, 0x80, 0x01, 0x80, 0x02, 0x80, 0x03, 0x80}));
  auto three = protocol::decode_bundle_response(cbor::encode(M({{0, A({})}, {1, A({})}, {2, A({})}})));
  ASSERT_TRUE(three) << three.error().to_string();
  EXPECT_EQ(*three, Bundle{});
}

TEST(ProtocolBundle, RoundTripWithEveryPart) {
  const auto& s = testing::ProtocolSigner::get();
  Bundle b;
  b.objects = {{ObjectKind::Identity, s.identity.to_cbor()}, {ObjectKind::Chunk, Bytes{1, 2}}};
  b.attests = {s.ref_attestation("main", 2)};
  b.policies = {s.policy(1), s.policy(2)};
  Change record = testing::sample_change(3);  // with text blobs, which the encoder adds
  b.changes = {{record, {}}};
  Change stored = testing::sample_change(1);  // none: a stored change's blobs are the sender's to list
  stored.message = "stored";
  b.stored_changes = {{stored.encode(), {}}};

  // The streamed encoder writes exactly the value's canonical bytes.
  EXPECT_EQ(protocol::encode_bundle(b), cbor::encode(protocol::bundle_value(b)));
  auto back = protocol::decode_bundle_response(protocol::encode_bundle(b));
  ASSERT_TRUE(back) << back.error().to_string();
  // Stored changes travel first, as change entries; the receiver sees them as records.
  ASSERT_EQ(back->changes.size(), 2u);
  EXPECT_EQ(back->changes[0].change, stored);
  EXPECT_EQ(back->changes[1].change, record);
  EXPECT_EQ(back->change_hashes,
            (std::vector<Hash>{hash::object_id(ObjectKind::Change, stored.encode()),
                               hash::object_id(ObjectKind::Change, record.encode())}));
  EXPECT_EQ(back->attests, b.attests);
  EXPECT_EQ(back->policies, b.policies);
  // The bundle's own objects first, then the text blobs' chunks and blobs.
  ASSERT_GT(back->objects.size(), b.objects.size());
  EXPECT_TRUE(std::equal(b.objects.begin(), b.objects.end(), back->objects.begin()));
  EXPECT_EQ(back->objects.back().kind, ObjectKind::Blob);
  EXPECT_TRUE(back->stored_changes.empty());
}

TEST(ProtocolBundle, TextBlobsAndChunksAreSentOnce) {
  const Lines big = testing::numbered_lines(4000, 80);  // several chunks
  const Lines other = testing::numbered_lines(4001, 80);  // shares leading chunks with `big`
  Bundle b;
  b.changes = {{change_with_text(1, big), {}}, {change_with_text(2, big), {}}, {change_with_text(3, other), {}}};

  Value v = protocol::bundle_value(b);
  EXPECT_EQ(protocol::encode_bundle(b), cbor::encode(v));
  auto [bytes1, texts1] = b.changes[0].change.encode_collecting_texts();
  auto [bytes3, texts3] = b.changes[2].change.encode_collecting_texts();
  ASSERT_EQ(texts1.size(), 1u);
  ASSERT_EQ(texts3.size(), 1u);
  std::set<Hash> chunks;
  for (const Hash& c : texts1[0].blob.chunks) chunks.insert(c);
  for (const Hash& c : texts3[0].blob.chunks) chunks.insert(c);
  ASSERT_LT(chunks.size(), texts1[0].blob.chunks.size() + texts3[0].blob.chunks.size()) << "fixture shares no chunk";
  EXPECT_EQ(count_kind(v, "blob"), 2u);
  EXPECT_EQ(count_kind(v, "chunk"), chunks.size());

  auto back = protocol::decode_bundle(v);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->changes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(back->changes[i].change, b.changes[i].change) << i;

  // A blob already among the objects adds nothing, not even its chunks.
  Bundle with_blob;
  with_blob.objects = {{ObjectKind::Blob, texts1[0].blob.encode()}};
  with_blob.changes = {{change_with_text(1, big), {}}};
  Value w = protocol::bundle_value(with_blob);
  EXPECT_EQ(count_kind(w, "blob"), 1u);
  EXPECT_EQ(count_kind(w, "chunk"), 0u);
}

TEST(ProtocolBundle, DecodeErrorsInFieldOrder) {
  const Lines big = testing::numbered_lines(4000, 80);
  Bundle b;
  b.changes = {{change_with_text(1, big), {}}};
  const Value full = protocol::bundle_value(b);
  auto [bytes, texts] = b.changes[0].change.encode_collecting_texts();
  const Hash blob_id = hash::object_id(ObjectKind::Blob, texts[0].blob.encode());
  const Hash first_chunk = texts[0].blob.chunks.at(0);

  // The bundle with its object list filtered.
  auto without = [&](const Hash& id) {
    Value v = full;
    cbor::Array kept;
    for (const Value& o : v.as_map().at(2).as_array()) {
      auto kind = kind_from_name(o.as_array()[0].as_text());
      if (hash::object_id(*kind, o.as_array()[1].as_bytes()) != id) kept.push_back(o);
    }
    v.as_map()[2] = A(std::move(kept));
    return v;
  };
  auto with_key = [](std::uint64_t key, Value val) {
    cbor::Map m = {{0, A({})}, {1, A({})}, {2, A({})}};
    m[key] = std::move(val);
    return M(std::move(m));
  };

  struct Case {
    const char* what;
    Value bundle;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a map", A({}), "schema: bundle: expected map"},
      {"objects under key 0", M({{0, A({A({T("blob"), By({})})})}, {1, A({})}}), "schema: missing field 2 (objects)"},
      {"objects checked before changes", M({{0, U(1)}, {1, A({})}, {2, U(1)}}), "schema: objects: expected array"},
      {"object not an array", with_key(2, A({U(1)})), "schema: object: expected array"},
      {"object of three items", with_key(2, A({A({T("blob"), By({}), U(1)})})), "schema: object: expected [type, body]"},
      {"object type not text", with_key(2, A({A({U(1), By({})})})), "schema: object type: expected text"},
      {"object type tree", with_key(2, A({A({T("tree"), By({})})})), "schema: unknown object type"},
      {"object body not bytes", with_key(2, A({A({T("blob"), T("x")})})), "schema: object body: expected bytes"},
      {"changes absent", M({{1, A({})}, {2, A({})}}), "schema: missing field 0 (changes)"},
      {"changes not an array", with_key(0, M({})), "schema: changes: expected array"},
      {"entry not an array", with_key(0, A({U(1)})), "schema: change entry: expected array"},
      {"entry of one item", with_key(0, A({A({By({})})})), "schema: change entry: expected [change, sigs]"},
      {"change not bytes", with_key(0, A({A({T("c"), A({})})})), "schema: change: expected bytes"},
      {"attests absent", M({{0, A({})}, {2, A({})}}), "schema: missing field 1 (attests)"},
      {"attests not an array", with_key(1, U(1)), "schema: attests: expected array"},
      {"policies not an array", with_key(3, U(1)), "schema: policies: expected array"},
      {"missing chunk", without(first_chunk), "schema: the bundle lacks chunk " + first_chunk.to_hex_prefix(12)},
      {"missing blob", without(blob_id), "schema: the bundle lacks blob " + blob_id.to_hex_prefix(12)},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(protocol::decode_bundle(c.bundle)), c.error) << c.what;

  // The signatures of an entry are read after its change.
  Value bad_sigs = full;
  bad_sigs.as_map()[0].as_array()[0].as_array()[1] = U(1);
  EXPECT_EQ(error_text(protocol::decode_bundle(bad_sigs)), "schema: signatures: expected array");

  // An op object decodes here; refusing kinds that may not travel is the receiver's.
  auto op = protocol::decode_bundle(with_key(2, A({A({T("op"), By({1})})})));
  ASSERT_TRUE(op);
  EXPECT_EQ(op->objects.at(0).kind, ObjectKind::Op);

  // A blob listed twice is harmless.
  Value twice = full;
  auto& objs = twice.as_map()[2].as_array();
  objs.push_back(objs.back());
  EXPECT_TRUE(protocol::decode_bundle(twice).has_value());
}

}  // namespace
}  // namespace vek

namespace vek {
namespace {

TEST(ProtocolBundle, TextBlobRepeatingOneChunkIsRefusedBeforeJoining) {
  // A peer's blob may list one chunk any number of times: joined, 32 bytes of list would
  // stand for a whole chunk of content each.
  const Lines big = testing::numbered_lines(4000, 80);
  Change c = change_with_text(1, big);
  auto [bytes, texts] = c.encode_collecting_texts();
  ASSERT_EQ(texts.size(), 1u);
  const Hash honest = hash::object_id(ObjectKind::Blob, texts[0].blob.encode());
  const Hash chunk = texts[0].blob.chunks.at(0);
  ByteView chunk_body = chunk::split(texts[0].content).at(0);

  Blob liar;
  liar.length = texts[0].blob.length;
  liar.chunks.assign(kMaxJoinedText / chunk_body.size() + 2, chunk);
  const Bytes liar_body = liar.encode();
  const Hash liar_id = hash::object_id(ObjectKind::Blob, liar_body);
  // The change names the lying blob where it named the honest one.
  auto at = std::search(bytes.begin(), bytes.end(), honest.bytes.begin(), honest.bytes.end());
  ASSERT_NE(at, bytes.end());
  std::copy(liar_id.bytes.begin(), liar_id.bytes.end(), at);

  Value v = M({{0, A({A({By(bytes), A({})})})},
               {1, A({})},
               {2, A({A({T("chunk"), By(Bytes(chunk_body.begin(), chunk_body.end()))}), A({T("blob"), By(liar_body)})})}});
  EXPECT_EQ(error_text(protocol::decode_bundle(v)),
            "schema: text blob " + liar_id.to_hex_prefix(12) + " joins to more than " + std::to_string(kMaxJoinedText) +
                " bytes");
}

}  // namespace
}  // namespace vek
