// Blob, checkpoint and state objects, clock stamps, modes and the list decoders.
#include <gtest/gtest.h>

#include "core/objects/blob.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/objects/clock.hpp"
#include "core/objects/lists.hpp"
#include "core/objects/state_object.hpp"
#include "core/objects/types.hpp"
#include "core/util/hex.hpp"

namespace vek {
namespace {

using cbor::Value;

Value U(std::uint64_t n) { return Value::uint(n); }
Value M(cbor::Map m) { return Value::map(std::move(m)); }
Value A(cbor::Array a) { return Value::array(std::move(a)); }
// Gives n equal bytes. By(32, 1) holds the same 32 bytes as H(1), so raw CBOR lists can be
// compared with typed hashes; other lengths such as 31 or 33 make malformed hashes.
Value By(std::size_t n, std::uint8_t fill = 7) { return Value::bytes(Bytes(n, fill)); }
Bytes enc(const Value& v) { return cbor::encode(v); }
Hash H(std::uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

// Folds success and failure into one string, so a table can compare both with a single EXPECT_EQ,
// and an unexpected success shows up as "<ok>" instead of reading an error that is not there.
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

// The body is pinned byte for byte because the id is computed from it and the kind. An encoding
// change that still round-trips would pass the decode below, yet give equal content a different
// id.
TEST(BlobRecord, EmptyContentHasItsFixedBodyAndId) {
  Blob empty;
  Bytes body = empty.encode();
  EXPECT_EQ(hex::encode(body), "a3000101000280");
  EXPECT_EQ(hash::object_id(ObjectKind::Blob, body).to_hex(),
            "607e1f6f990dd1eda64120cfe7b5020f0f2637632d455efb3da59c4d8bad7c39");
  auto back = Blob::decode(body);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, empty);
}

// Each record is compared twice, as a value and as bytes. Equal values alone would not show that
// encoding a decoded record gives the same bytes again, and so the same id.
TEST(Records, EncodeDecodeEncodeIsByteIdentical) {
  Blob blob{123456789012ULL, {H(1), H(2), H(3)}};
  auto b = Blob::decode(blob.encode());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, blob);
  EXPECT_EQ(b->encode(), blob.encode());

  Checkpoint cp{{H(9), H(2)}, 42, H(5)};  // a checkpoint keeps heads in any order
  auto c = Checkpoint::decode(cp.encode());
  ASSERT_TRUE(c) << error_text(c);
  EXPECT_EQ(*c, cp);
  EXPECT_EQ(c->encode(), cp.encode());

  // A state's heads must be strictly ascending, so they are listed that way here. H(0xff) also
  // fixes the comparison as unsigned: read as a signed byte, 0xff would be -1 and sort before 1,
  // and the decode would fail.
  std::vector<Hash> heads{H(1), H(2), H(0xff)};
  auto s = StateObject::decode(StateObject::encode(heads));
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ(s->heads, heads);
  EXPECT_EQ(StateObject::encode(s->heads), StateObject::encode(heads));
  EXPECT_EQ(hex::encode(StateObject::encode({})), "a200010180");
}

struct DecodeCase {
  const char* record;  // "blob", "checkpoint" or "state"
  Value input;
  const char* text;
};

// Any name other than "blob" and "checkpoint" goes to the state decoder, so a misspelt record name
// in a case is decoded as a state.
std::string decode_text(const char* record, ByteView body) {
  std::string r = record;
  if (r == "blob") return error_text(Blob::decode(body));
  if (r == "checkpoint") return error_text(Checkpoint::decode(body));
  return error_text(StateObject::decode(body));
}

// The cases also fix the order of checking: the lowest faulty key is the one reported. M({}) lacks
// all three blob fields but names field 0, and a checkpoint lacking both count and payload names
// field 2. To reach a later field, a case must therefore have valid values in the earlier ones.
TEST(Records, EveryDecodeErrorIsNamed) {
  // The two ways to break strictly ascending order: a pair out of order, and a duplicate.
  Value hashes_ba = A({By(32, 2), By(32, 1)});
  Value hashes_aa = A({By(32, 1), By(32, 1)});
  std::vector<DecodeCase> cases = {
      {"blob", U(1), "schema: blob: expected map"},
      {"blob", M({}), "schema: missing field 0 (version)"},
      {"blob", M({{0, Value::text("1")}}), "schema: version: expected unsigned integer"},
      {"blob", M({{0, U(2)}, {1, U(0)}, {2, A({})}}), "schema: unsupported format version 2"},
      {"blob", M({{0, U(1)}, {2, A({})}}), "schema: missing field 1 (length)"},
      {"blob", M({{0, U(1)}, {1, By(1)}, {2, A({})}}), "schema: length: expected unsigned integer"},
      {"blob", M({{0, U(1)}, {1, U(0)}}), "schema: missing field 2 (chunks)"},
      {"blob", M({{0, U(1)}, {1, U(0)}, {2, By(32)}}), "schema: chunks: expected array"},
      {"blob", M({{0, U(1)}, {1, U(0)}, {2, A({U(1)})}}), "schema: chunk: expected bytes"},
      {"blob", M({{0, U(1)}, {1, U(0)}, {2, A({By(32), By(31)})}}), "schema: chunk: expected 32 bytes"},
      {"checkpoint", A({}), "schema: checkpoint: expected map"},
      {"checkpoint", M({{1, A({})}}), "schema: missing field 0 (version)"},
      {"checkpoint", M({{0, U(1)}}), "schema: missing field 1 (heads)"},
      {"checkpoint", M({{0, U(1)}, {1, M({})}}), "schema: heads: expected array"},
      {"checkpoint", M({{0, U(1)}, {1, A({Value::null()})}}), "schema: head: expected bytes"},
      {"checkpoint", M({{0, U(1)}, {1, A({By(33)})}}), "schema: head: expected 32 bytes"},
      {"checkpoint", M({{0, U(1)}, {1, A({})}}), "schema: missing field 2 (count)"},
      {"checkpoint", M({{0, U(1)}, {1, A({})}, {2, Value::boolean(true)}}),
       "schema: count: expected unsigned integer"},
      {"checkpoint", M({{0, U(1)}, {1, A({})}, {2, U(0)}}), "schema: missing field 3 (payload)"},
      {"checkpoint", M({{0, U(1)}, {1, A({})}, {2, U(0)}, {3, Value::text("p")}}),
       "schema: payload: expected bytes"},
      {"checkpoint", M({{0, U(1)}, {1, A({})}, {2, U(0)}, {3, By(16)}}), "schema: payload: expected 32 bytes"},
      {"state", Value::text("s"), "schema: state: expected map"},
      {"state", M({{0, U(3)}}), "schema: unsupported format version 3"},
      {"state", M({{0, U(1)}}), "schema: missing field 1 (heads)"},
      {"state", M({{0, U(1)}, {1, U(0)}}), "schema: heads: expected array"},
      {"state", M({{0, U(1)}, {1, A({By(2)})}}), "schema: head: expected 32 bytes"},
      {"state", M({{0, U(1)}, {1, hashes_ba}}), "schema: state heads must be sorted and unique"},
      {"state", M({{0, U(1)}, {1, hashes_aa}}), "schema: state heads must be sorted and unique"},
  };
  // Inputs are encoded first, so they reach the decoders as well-formed CBOR and fail on the
  // schema, not in the parser. The hex in the failure message lets a case be replayed by itself.
  for (const auto& c : cases)
    EXPECT_EQ(decode_text(c.record, enc(c.input)), c.text) << c.record << " " << hex::encode(enc(c.input));

  // The same heads that a state refuses are fine in a checkpoint.
  for (const Value& heads : {hashes_ba, hashes_aa})
    EXPECT_TRUE(Checkpoint::decode(enc(M({{0, U(1)}, {1, heads}, {2, U(2)}, {3, By(32)}}))));
}

TEST(Records, UnknownKeysArePassedOverAndTrailingBytesRefused) {
  auto blob = Blob::decode(enc(M({{0, U(1)}, {1, U(5)}, {2, A({})}, {7, Value::text("later")}})));
  ASSERT_TRUE(blob) << error_text(blob);
  EXPECT_EQ(blob->length, 5u);  // the length is kept as stored, not checked against the chunks

  for (const char* record : {"blob", "checkpoint", "state"}) {
    // The default-constructed or empty form of each record, which must itself be valid: the check
    // for "<ok>" below ensures that the later errors come from the altered bytes alone.
    Bytes body = std::string(record) == "blob"         ? Blob{}.encode()
                 : std::string(record) == "checkpoint" ? Checkpoint{}.encode()
                                                       : StateObject::encode({});
    ASSERT_EQ(decode_text(record, body), "<ok>") << record;
    body.push_back(0x00);
    EXPECT_EQ(decode_text(record, body), "cbor: trailing bytes after value") << record;
    // The body now has the extra zero byte at its end, so dropping two bytes removes that one and
    // the last real byte.
    Bytes cut(body.begin(), body.end() - 2);
    EXPECT_EQ(decode_text(record, cut), "cbor: unexpected end of input") << record;
  }
}

TEST(Records, AHugeDeclaredChunkCountFailsCleanly) {
  // An array head claiming 2^32 chunks, followed by nothing: must not reserve from the count.
  Bytes body = {0xa3, 0x00, 0x01, 0x01, 0x00, 0x02, 0x9a, 0xff, 0xff, 0xff, 0xff};
  // The "cbor:" prefix shows that the parser itself stops at the missing elements, before any blob
  // field is examined.
  EXPECT_EQ(error_text(Blob::decode(body)), "cbor: unexpected end of input");
}

// The capacity comes out as the smallest of three bounds: the stated length, 262144 for each
// chunk, and 64 MiB overall. One chunk with length 100 gives 100; a maximal length gives 0 without
// chunks and 524288 with two; 100000 chunks would allow about 26 billion, so the overall cap of
// 67108864 applies. The stated length alone must not decide, since decoding accepts it unchecked.
TEST(BlobRecord, JoinCapacityNeverTrustsACraftedLength) {
  EXPECT_EQ((Blob{100, {H(1)}}.join_capacity()), 100u);
  EXPECT_EQ((Blob{UINT64_MAX, {}}.join_capacity()), 0u);
  EXPECT_EQ((Blob{UINT64_MAX, {H(1), H(2)}}.join_capacity()), 2u * 262144u);
  EXPECT_EQ((Blob{UINT64_MAX, std::vector<Hash>(100000, H(1))}.join_capacity()), 64u << 20);
}

TEST(Hlc, FromValue) {
  struct Case {
    Value input;
    const char* text;
  };
  // The last input is one more than the largest u32. It must be refused, because narrowing it
  // would silently turn the logical part into 0.
  std::vector<Case> cases = {
      {U(5), "schema: hlc: expected map"},
      {M({{1, U(0)}}), "schema: missing field 0 (hlc.wall_ms)"},
      {M({{0, Value::text("5")}, {1, U(0)}}), "schema: hlc.wall_ms: expected unsigned integer"},
      {M({{0, U(5)}}), "schema: missing field 1 (hlc.logical)"},
      {M({{0, U(5)}, {1, By(1)}}), "schema: hlc.logical: expected unsigned integer"},
      {M({{0, U(5)}, {1, U(4294967296ULL)}}), "schema: hlc.logical: exceeds u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(Hlc::from_value(c.input)), c.text) << c.text;

  // Both parts at their maximum show that the u32 limit is inclusive and that the wall time keeps
  // all 64 bits. The last comparison fixes the keys, 0 for wall time and 1 for the logical part.
  Hlc h{UINT64_MAX, UINT32_MAX};
  auto back = Hlc::from_value(h.to_value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  EXPECT_EQ(enc(h.to_value()), enc(M({{0, U(UINT64_MAX)}, {1, U(UINT32_MAX)}})));
}

// Bit value 1 is exec and 2 is opaque, so 0 to 3 are the valid modes. Higher bits are refused and
// not masked off: masking would turn 4 into 0 and UINT64_MAX into 3, both valid modes.
TEST(Mode, FromBits) {
  for (std::uint64_t bits = 0; bits < 4; ++bits) {
    auto m = Mode::from_bits(bits);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bits(), bits);
  }
  EXPECT_EQ(Mode::from_bits(3)->debug(), "Mode { exec: true, opaque: true }");
  EXPECT_EQ(Mode::from_bits(1)->debug(), "Mode { exec: true, opaque: false }");
  EXPECT_EQ(error_text(Mode::from_bits(4)), "schema: unknown mode bits 4");
  EXPECT_EQ(error_text(Mode::from_bits(UINT64_MAX)), "schema: unknown mode bits 18446744073709551615");
}

TEST(Clock, NowIsAfterThisCodeWasWritten) {
  // The bound also catches a wrong unit: a clock counting seconds would be about a thousand times
  // too small.
  EXPECT_GT(objects::now_ms(), 1'700'000'000'000ULL);  // November 2023
}

TEST(Lists, DecodersNameTheirElements) {
  // The first element is valid, so an error here shows that the decoders look past the first one.
  // The same input goes to all four, which differ in the name they put in the message.
  cbor::Array bad{By(32), By(3)};
  EXPECT_EQ(error_text(objects::decode_hash_list(bad)), "schema: hash: expected 32 bytes");
  EXPECT_EQ(error_text(objects::decode_head_list(bad)), "schema: head: expected 32 bytes");
  EXPECT_EQ(error_text(objects::decode_dep_list(bad)), "schema: dep: expected 32 bytes");
  EXPECT_EQ(error_text(objects::decode_chunk_list(bad)), "schema: chunk: expected 32 bytes");
  cbor::Array good{By(32, 1), By(32, 2)};
  auto hs = objects::decode_hash_list(good);
  ASSERT_TRUE(hs);
  EXPECT_EQ(*hs, (std::vector<Hash>{H(1), H(2)}));

  // A text string is refused even where its characters would do as a line; nothing is converted.
  EXPECT_EQ(error_text(lines::decode_line_list({Value::bytes(to_bytes("a\n")), Value::text("b")})),
            "schema: line: expected bytes");
  // A line keeps its newline, and an empty byte string stays in the list as an empty line, so the
  // element count is preserved.
  cbor::Array items{Value::bytes(to_bytes("a\n")), Value::bytes(Bytes{})};
  auto ls = lines::decode_line_list(items);
  ASSERT_TRUE(ls);
  ASSERT_EQ(ls->size(), 2u);
  EXPECT_EQ(as_text((*ls)[0]), "a\n");
  EXPECT_TRUE((*ls)[1].empty());
}

}  // namespace
}  // namespace vek
