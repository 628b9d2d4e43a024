// The sync message bodies: bytes as the peers expect them, round trips of every message, and
// which error a hostile or malformed body gives.
#include <gtest/gtest.h>

#include "core/cbor/cbor.hpp"
#include "core/protocol/messages.hpp"
#include "tests/unit/protocol_fixtures.hpp"

namespace vek {
namespace {

using cbor::Value;
using testing::filled_hash;
using testing::ProtocolSigner;

// These short builders write CBOR by hand, so a test can leave out a key or give it the wrong
// type, which the typed encoders offer no way to do. They nest: M({{0, A({U(1)})}}) is a map whose
// key 0 holds a one-item array.
Value U(std::uint64_t n) { return Value::uint(n); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value A(cbor::Array a) { return Value::array(std::move(a)); }
Value M(cbor::Map m) { return Value::map(std::move(m)); }
// A byte string of n equal bytes. Mostly its length is under test: By(15) is one byte short of a
// repository id and By(31) one short of a hash.
Value By(std::size_t n, std::uint8_t fill = 7) { return Value::bytes(Bytes(n, fill)); }
Value H(std::uint8_t fill) { return Value::bytes(filled_hash(fill).view()); }
Value Null() { return Value::null(); }
Value B(bool b) { return Value::boolean(b); }

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    // High half first and always two digits, so 0x0a gives "0a" and each byte keeps its place in
    // the expected text.
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Spells out filled values: repeat("ab", 32) is the 64 digits of a hash filled with 0xab. A count
// of zero or less gives an empty text.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

template <class R>
std::string error_text(const R& r) {
  // The error is read only on failure. Success gives "<ok>", which no expected error equals, so a
  // body that decodes when it should be refused shows up plainly in the failure message.
  return r ? std::string("<ok>") : r.error().to_string();
}

// Fixed bytes catch what a round trip can't: if encoder and decoder changed together, every round
// trip would still pass while peers could no longer read the messages.
TEST(ProtocolMessages, GoldenBytes) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string hex;
  };
  // The lengths and numbers chosen show the CBOR head sizes. A 16-byte id fits its length in the
  // head (50), a 32-byte hash needs one more byte (58 20), 24 is the first integer that needs a
  // byte of its own (18 18), and 300 takes two (19 01 2c). A fetch without a limit still writes
  // key 1, as null (f6), and an empty reason is empty text (60).
  const std::vector<Case> cases = {
      {"capabilities of an unbound repository", protocol::encode_capabilities(RepoId{}),
       "a300810101" "50" + std::string(32, '0') + "02816473" "65616c"},
      {"empty fetch request", protocol::encode_fetch_request({}, std::nullopt), "a20080" "01f6"},
      {"push response, one applied update of b",
       protocol::encode_push_response({PushResult{"b", true, ""}}), "a10081a3006162" "01f50260"},
      {"hash list of one hash", protocol::encode_hashes({filled_hash(0xab)}), "a100815820" + repeat("ab", 32)},
      {"shallow request", protocol::encode_shallow_request({}, 300), "a2008001190" "12c"},
      {"fetch request with a limit", protocol::encode_fetch_request({}, 24), "a200800118" "18"},
  };
  // EXPECT rather than ASSERT, so one wrong encoding does not hide the cases after it.
  for (const Case& c : cases) EXPECT_EQ(hex(c.bytes), c.hex) << c.what;
  // 1 byte for the map head, 3 for key 0 with its one version, 18 for key 1 with its head and 16
  // id bytes, and 7 for key 2 with its one four-letter text: 29.
  EXPECT_EQ(protocol::encode_capabilities(RepoId{}).size(), 29u);
}

TEST(ProtocolMessages, EveryMessageDecodesToWhatWasEncoded) {
  const ProtocolSigner& s = ProtocolSigner::get();
  const SignedAttestation att = s.ref_attestation("main", 3);
  const SignedPolicy pol = s.policy(2);
  // Sorting would give 1, 3, 3 and a set would drop one item; either would fail the comparisons
  // below.
  const std::vector<Hash> hs = {filled_hash(3), filled_hash(1), filled_hash(3)};  // order and repeats kept

  RepoId id;
  id.bytes.fill(9);
  EXPECT_EQ(protocol::decode_capabilities(protocol::encode_capabilities(id)), id);

  // The first ref fills every field; the second has no heads, attestation or serial. The encoder
  // must still write keys for the unset ones, since the decoder refuses a ref in which key 3 or 4
  // is missing.
  const std::vector<RemoteRef> refs = {{"main", filled_hash(5), hs, att, 7}, {"dev", filled_hash(6), {}, std::nullopt, std::nullopt}};
  const std::vector<TagRef> tags = {{"v1", filled_hash(8), hs, std::nullopt}, {"v2", filled_hash(9), {}, att}};
  // Runs once without a policy and once with one, while the history holds the same policy twice in
  // both runs and must keep both copies.
  for (const auto& policy : {std::optional<SignedPolicy>{}, std::optional<SignedPolicy>{pol}}) {
    auto back = protocol::decode_refs_response(protocol::encode_refs_response(id, refs, policy, tags, {pol, pol}));
    // Must stop here on failure, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().to_string();
    // RefsReply takes the refs before the id, while the encoder takes the id first.
    EXPECT_EQ(*back, (RefsReply{refs, id, policy, tags, {pol, pol}}));
  }

  EXPECT_EQ(protocol::decode_negotiate_request(protocol::encode_negotiate_request(hs, {filled_hash(2)})),
            (NegotiateRequest{hs, {filled_hash(2)}}));
  // A limit of 0 must stay apart from no limit at all, and ~0ULL is the largest value 64 bits
  // hold, so nothing on the way may narrow it.
  for (auto limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                     std::optional<std::uint64_t>{~0ULL}})
    EXPECT_EQ(protocol::decode_fetch_request(protocol::encode_fetch_request(hs, limit)), (FetchRequest{hs, limit}));
  EXPECT_EQ(protocol::decode_hashes(protocol::encode_hashes(hs)), hs);
  // The largest depth that fits in 32 bits; the error table below refuses the next one,
  // 4294967296.
  EXPECT_EQ(protocol::decode_shallow_request(protocol::encode_shallow_request(hs, 0xffffffffu)),
            (ShallowRequest{hs, 0xffffffffu}));

  Bundle bundle;
  bundle.objects = {{ObjectKind::Chunk, Bytes{1, 2, 3}}};
  bundle.attests = {att};
  // Between them the two updates cover both values of the force flag, an attestation present and
  // absent, and a zero hash as the new state, which must come back as a hash and not as a missing
  // value.
  const std::vector<RefUpdate> updates = {{"main", filled_hash(1), filled_hash(2), false, att},
                                          {"gone", filled_hash(3), Hash::zero(), true, std::nullopt}};
  auto push = protocol::decode_push_request(protocol::encode_push_request(bundle, updates, pol, tags));
  ASSERT_TRUE(push) << push.error().to_string();
  EXPECT_EQ(*push, (PushRequest{bundle, updates, pol, tags}));

  // A success carries an empty reason and a refusal a filled one. The empty reason travels as
  // text, since a null there is refused.
  const std::vector<PushResult> results = {{"main", true, ""}, {"tags/v1", false, "refused: stale"}};
  EXPECT_EQ(protocol::decode_push_response(protocol::encode_push_response(results)), results);
}

// The bodies are built by hand because round trips don't reach this case everywhere:
// encode_fetch_request, for one, writes a missing limit as null instead of leaving its key out.
TEST(ProtocolMessages, AbsentOptionalKeysDecodeAsNone) {
  RepoId zero{};
  // Keys 0 (refs) and 1 (repository id) are enough; policy, tags and history are left out and come
  // back empty.
  auto refs = protocol::decode_refs_response(cbor::encode(M({{0, A({})}, {1, By(16, 0)}})));
  ASSERT_TRUE(refs) << refs.error().to_string();
  EXPECT_EQ(*refs, (RefsReply{{}, zero, std::nullopt, {}, {}}));
  // The policy may also be present as null. That does not hold for every optional key: a null
  // history is refused in the error table below.
  auto null_policy = protocol::decode_refs_response(cbor::encode(M({{0, A({})}, {1, By(16, 0)}, {2, Null()}})));
  ASSERT_TRUE(null_policy);
  EXPECT_FALSE(null_policy->policy.has_value());

  EXPECT_EQ(protocol::decode_fetch_request(cbor::encode(M({{0, A({})}}))), (FetchRequest{}));
  // The bundle needs its three arrays even when they are empty, and the updates need theirs;
  // policy and tags may be left out.
  auto push = protocol::decode_push_request(
      cbor::encode(M({{0, M({{0, A({})}, {1, A({})}, {2, A({})}})}, {1, A({})}})));
  ASSERT_TRUE(push) << push.error().to_string();
  EXPECT_EQ(*push, PushRequest{});

  // Versions need only hold 1 somewhere; features are never read.
  auto caps = protocol::decode_capabilities(cbor::encode(M({{0, A({U(2), T("x"), U(1)})}, {1, By(16, 5)}})));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->bytes[0], 5);

  // Keys not listed are ignored, in messages and elements alike.
  cbor::Map ref = {{0, T("m")}, {1, H(1)}, {2, A({})}, {3, Null()}, {4, Null()}, {5, T("extra")}};
  auto extra = protocol::decode_refs_response(cbor::encode(M({{0, A({M(ref)})}, {1, By(16)}, {9, U(1)}})));
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(extra->refs.at(0).name, "m");
}

// Decoders over the bodies of the table below.
enum class Msg { Caps, Refs, Negotiate, Fetch, Hashes, Shallow, Push, PushResponse };

// Brings the decoders' different result types down to one text, so a single table can hold cases
// for all of them. A new message needs an enumerator and a case here.
std::string decode_error(Msg m, const Bytes& body) {
  switch (m) {
    case Msg::Caps: return error_text(protocol::decode_capabilities(body));
    case Msg::Refs: return error_text(protocol::decode_refs_response(body));
    case Msg::Negotiate: return error_text(protocol::decode_negotiate_request(body));
    case Msg::Fetch: return error_text(protocol::decode_fetch_request(body));
    case Msg::Hashes: return error_text(protocol::decode_hashes(body));
    case Msg::Shallow: return error_text(protocol::decode_shallow_request(body));
    case Msg::Push: return error_text(protocol::decode_push_request(body));
    case Msg::PushResponse: return error_text(protocol::decode_push_response(body));
  }
  // Reached only by a value outside the enum; the empty text matches no expected error, so such a
  // case fails.
  return "";
}

// Errors are compared as whole texts, and several bodies have more than one fault, so the table
// also fixes which check comes first. Reordering checks in a decoder, or rewording a message,
// breaks cases here.
TEST(ProtocolMessages, DecodeErrorsInTestOrder) {
  // A valid bundle, so that the push cases using it get past key 0 and fail at the later field
  // they are about.
  const Value empty_bundle = M({{0, A({})}, {1, A({})}, {2, A({})}});
  // A ref that decodes: null is accepted for the attestation and last serial, but both keys must
  // be there. Each case built from it spoils a single key.
  const cbor::Map good_ref = {{0, T("m")}, {1, H(1)}, {2, A({})}, {3, Null()}, {4, Null()}};
  // A value replaces the key's value and nullopt removes the key, which is not the same as passing
  // Null(). The id around the ref is valid, so the error must come from the ref itself.
  auto ref_with = [&](std::uint64_t key, std::optional<Value> v) {
    cbor::Map r = good_ref;
    if (v) r[key] = *v;
    else r.erase(key);
    return cbor::encode(M({{0, A({M(r)})}, {1, By(16)}}));
  };
  const cbor::Map good_update = {{0, T("b")}, {1, H(1)}, {2, H(2)}, {3, B(false)}, {4, Null()}};
  // Does for one update what ref_with does for one ref, inside a push request whose bundle is
  // valid.
  auto update_with = [&](std::uint64_t key, std::optional<Value> v) {
    cbor::Map u = good_update;
    if (v) u[key] = *v;
    else u.erase(key);
    return cbor::encode(M({{0, empty_bundle}, {1, A({M(u)})}}));
  };
  // Only replaces values: no case here removes a key from a result.
  auto result_with = [&](std::uint64_t key, Value v) {
    cbor::Map r = {{0, T("b")}, {1, B(true)}, {2, T("")}};
    r[key] = v;
    return cbor::encode(M({{0, A({M(r)})}}));
  };
  Bytes trailing = protocol::encode_hashes({});
  // The body becomes a1 00 80 00. The added 0 is a complete CBOR integer by itself, so the decoder
  // must notice that input is left over after the first value.
  trailing.push_back(0);

  struct Case {
    const char* what;
    Msg msg;
    Bytes body;
    std::string error;
  };
  // The order of checks differs between messages. Given only key 1 as text, fetch complains of
  // that value before the missing key 0, while shallow reports the missing key first. A ref
  // holding only key 1 is told that key 4 is missing, not key 0. Capabilities settle the version
  // before the id's length, so versions [2] with a 15-byte id give the version error. The
  // truncated body promises one pair and ends after its key; its expected text is taken from
  // cbor::decode, so only the "cbor: " prefix is fixed here.
  const std::vector<Case> cases = {
      {"not a map", Msg::Refs, cbor::encode(A({})), "schema: refs: expected map"},
      {"not a map, push response", Msg::PushResponse, cbor::encode(U(1)), "schema: push response: expected map"},
      {"trailing byte", Msg::Hashes, trailing, "cbor: trailing bytes after value"},
      {"truncated", Msg::Hashes, Bytes{0xa1, 0x00}, "cbor: " + cbor::decode(Bytes{0xa1, 0x00}).error().to_string()},
      {"caps without versions", Msg::Caps, cbor::encode(M({{1, By(15)}})), "schema: missing field 0 (versions)"},
      {"caps versions [2] before a bad id", Msg::Caps, cbor::encode(M({{0, A({U(2)})}, {1, By(15)}})),
       "remote does not speak protocol version 1"},
      {"caps versions empty", Msg::Caps, cbor::encode(M({{0, A({})}, {1, By(16)}})), "remote does not speak protocol version 1"},
      {"caps version as text", Msg::Caps, cbor::encode(M({{0, A({T("1")})}, {1, By(16)}})),
       "remote does not speak protocol version 1"},
      {"caps id of 15 bytes", Msg::Caps, cbor::encode(M({{0, A({U(1)})}, {1, By(15)}})), "schema: repo id: expected 16 bytes"},
      {"refs: id before refs", Msg::Refs, cbor::encode(M({{0, U(1)}})), "schema: missing field 1 (repo id)"},
      {"refs: refs not an array", Msg::Refs, cbor::encode(M({{0, U(1)}, {1, By(16)}})), "schema: refs: expected array"},
      {"ref not a map", Msg::Refs, cbor::encode(M({{0, A({U(1)})}, {1, By(16)}})), "schema: ref: expected map"},
      {"ref: last serial presence first", Msg::Refs, cbor::encode(M({{0, A({M({{1, H(1)}})})}, {1, By(16)}})),
       "schema: missing field 4 (last serial)"},
      {"ref: name", Msg::Refs, ref_with(0, U(3)), "schema: name: expected text"},
      {"ref: heads not an array", Msg::Refs, ref_with(2, U(3)), "schema: hashes: expected array"},
      {"ref: heads absent", Msg::Refs, ref_with(2, std::nullopt), "schema: missing field 2 (heads)"},
      {"ref: head of 31 bytes", Msg::Refs, ref_with(2, A({By(31)})), "schema: hash: expected 32 bytes"},
      {"ref: head not bytes", Msg::Refs, ref_with(2, A({T("h")})), "schema: hash: expected bytes"},
      {"ref: attestation absent", Msg::Refs, ref_with(3, std::nullopt), "schema: missing field 3 (attestation)"},
      {"ref: attestation of three items", Msg::Refs, ref_with(3, A({By(1), A({}), A({})})),
       "schema: signed attest: expected [attest, sigs]"},
      {"ref: attestation as a map", Msg::Refs, ref_with(3, M({})), "schema: signed attest: expected array"},
      {"ref: attestation item 0 not bytes", Msg::Refs, ref_with(3, A({T("a"), A({})})), "schema: attest: expected bytes"},
      {"ref: serial type checked last", Msg::Refs, ref_with(4, T("x")), "schema: last serial: expected unsigned integer"},
      {"refs: policy pair", Msg::Refs, cbor::encode(M({{0, A({})}, {1, By(16)}, {2, A({})}})),
       "schema: signed policy: expected [policy, sigs]"},
      {"refs: policy bytes", Msg::Refs, cbor::encode(M({{0, A({})}, {1, By(16)}, {2, A({U(1), A({})})}})),
       "schema: policy: expected bytes"},
      {"refs: tags", Msg::Refs, cbor::encode(M({{0, A({})}, {1, By(16)}, {3, U(1)}})), "schema: tags: expected array"},
      {"refs: tag not a map", Msg::Refs, cbor::encode(M({{0, A({})}, {1, By(16)}, {3, A({U(1)})}})), "schema: tag: expected map"},
      {"refs: history", Msg::Refs, cbor::encode(M({{0, A({})}, {1, By(16)}, {4, Null()}})), "schema: history: expected array"},
      {"negotiate: have first", Msg::Negotiate, cbor::encode(M({})), "schema: missing field 0 (have)"},
      {"negotiate: want", Msg::Negotiate, cbor::encode(M({{0, A({})}})), "schema: missing field 1 (want)"},
      {"fetch: max blob before changes", Msg::Fetch, cbor::encode(M({{1, T("x")}})), "schema: max blob: expected unsigned integer"},
      {"fetch: changes", Msg::Fetch, cbor::encode(M({{1, Null()}})), "schema: missing field 0 (changes)"},
      {"hashes", Msg::Hashes, cbor::encode(M({{0, M({})}})), "schema: hashes: expected array"},
      {"hashes absent", Msg::Hashes, cbor::encode(M({})), "schema: missing field 0 (hashes)"},
      {"shallow: depth over u32", Msg::Shallow, cbor::encode(M({{0, A({})}, {1, U(4294967296ULL)}})), "schema: depth: exceeds u32"},
      {"shallow: heads first", Msg::Shallow, cbor::encode(M({{1, T("x")}})), "schema: missing field 0 (heads)"},
      {"push: bundle first", Msg::Push, cbor::encode(M({{1, U(1)}})), "schema: missing field 0 (bundle)"},
      {"push: bundle not a map", Msg::Push, cbor::encode(M({{0, A({})}})), "schema: bundle: expected map"},
      {"push: updates", Msg::Push, cbor::encode(M({{0, empty_bundle}, {1, U(1)}})), "schema: updates: expected array"},
      {"push: update not a map", Msg::Push, cbor::encode(M({{0, empty_bundle}, {1, A({U(1)})}})), "schema: update: expected map"},
      {"update: force as 1", Msg::Push, update_with(3, U(1)), "schema: force: expected bool"},
      {"update: old_state", Msg::Push, update_with(1, By(3)), "schema: old_state: expected 32 bytes"},
      {"update: attestation absent", Msg::Push, update_with(4, std::nullopt), "schema: missing field 4 (attestation)"},
      {"push: tags", Msg::Push, cbor::encode(M({{0, empty_bundle}, {1, A({})}, {3, Null()}})), "schema: tags: expected array"},
      {"push response: results", Msg::PushResponse, cbor::encode(M({})), "schema: missing field 0 (results)"},
      {"result: null reason", Msg::PushResponse, result_with(2, Null()), "schema: reason: expected text"},
      {"result: ok as text", Msg::PushResponse, result_with(1, T("yes")), "schema: ok: expected bool"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.msg, c.body), c.error) << c.what;

  // A null attestation in an update is none, not an error.
  auto ok = protocol::decode_push_request(update_with(4, Null()));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_FALSE(ok->updates.at(0).attestation.has_value());
}

TEST(ProtocolMessages, SignedPairsCarryTheirRecordsAndSignatures) {
  const ProtocolSigner& s = ProtocolSigner::get();
  const SignedAttestation att = s.ref_attestation("main", 1);
  Value v = protocol::encode_signed_attestation(att);
  // A signed record is an array of two items, the record and its signatures; the checks below
  // index into it, so the test stops if it is anything else.
  ASSERT_TRUE(v.is_array());
  // The record is nested as a byte string holding its own encoding, not as an inline map, so its
  // exact bytes travel with the signatures.
  EXPECT_EQ(v.as_array().at(0).as_bytes(), att.attestation.to_cbor());
  EXPECT_EQ(protocol::decode_signed_attestation(v), att);
  auto none = protocol::decode_optional_signed_attestation(Null());
  // Two layers are tested: the decoding succeeded, and the optional inside it is empty. Testing
  // the outer one alone would not tell none from a record.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const SignedPolicy pol = s.policy(4);
  EXPECT_EQ(protocol::decode_signed_policy(protocol::encode_signed_policy(pol)), pol);
  auto no_policy = protocol::decode_optional_signed_policy(Null());
  ASSERT_TRUE(no_policy);
  EXPECT_FALSE(no_policy->has_value());
  // A policy where an attestation is due is refused by the record's own decoder.
  Value swapped = A({By(0), A({})});
  EXPECT_FALSE(protocol::decode_signed_attestation(swapped));
  // The policy bytes are valid and only the second item is wrong, so the error has to come from
  // the signatures.
  EXPECT_EQ(error_text(protocol::decode_signed_policy(A({Value::bytes(pol.policy.to_cbor()), U(1)}))),
            "schema: signatures: expected array");
}

}  // namespace
}  // namespace vek
