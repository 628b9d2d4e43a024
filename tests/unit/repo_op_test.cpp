/*
 * Checks how an operation record turns into CBOR and back, in the current form and in the older
 * one that `decode_v1` reads. A record is a map with integer keys: 0 version, 1 parents, 2 hlc, 3
 * command and 4 view, the view being a map of its own. The helpers build such maps by hand from a
 * small valid one, so that a test can drop or replace a single key and send the encoded bytes
 * through a decoder. The error tables compare messages word for word, so rewording a decoder
 * message breaks them.
 */
#include <gtest/gtest.h>

#include "core/cbor/cbor.hpp"
#include "core/repo/op.hpp"

namespace vek {
namespace {

using cbor::Value;

// Fills the whole hash with one byte, which gives distinct values that sort in the order of that
// byte.
Hash H(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}
WorkspaceId W(std::uint8_t b) {
  WorkspaceId w;
  w.bytes.fill(b);
  return w;
}
Value hv(std::uint8_t b) { return Value::bytes(H(b).view()); }
// The two-element array that the view uses for its entries: [name, state], [id, change] or [remote
// name, bookmarks].
Value pair(Value a, Value b) { return Value::array({std::move(a), std::move(b)}); }

Op sample_op() {
  Op op;
  // Out of order and with a repeat: parents are a list, not a set, and the round trip has to keep
  // all three entries as written.
  op.parents = {H(2), H(1), H(2)};
  op.hlc = {1700000000123, 7};
  op.command = "vek commit -m \"x\"";
  // `main` is given before `b`, and W(9) before W(1) on the next line; the ascending-order test
  // relies on the encoded order being the other way round.
  op.view.bookmarks = {{"main", H(3)}, {"b", H(4)}};
  op.view.workspaces = {{W(9), H(5)}, {W(1), H(6)}};
  // The `empty` remote has no bookmarks and must still survive the round trip instead of being
  // dropped.
  op.view.remotes = {{"origin", {{"main", H(7)}}}, {"empty", {}}};
  op.view.policy = H(8);
  op.view.tags = {{"v1", H(10)}};
  return op;
}

// A well-formed op map whose view is `view`.
Value op_with_view(Value view) {
  // Version, parents, hlc and command are all valid here, so a schema error from decoding the
  // result can come only from `view`.
  return Value::map({{0, Value::uint(1)},
                     {1, Value::array()},
                     {2, Value::map({{0, Value::uint(5)}, {1, Value::uint(0)}})},
                     {3, Value::text("c")},
                     {4, std::move(view)}});
}
// Bookmarks (0) and workspaces (1) are the required keys; remotes (2), policy (3) and tags (4) may
// be absent.
Value minimal_view() { return Value::map({{0, Value::array()}, {1, Value::array()}}); }

TEST(OpRecord, RoundTripKeepsEverything) {
  Op op = sample_op();
  Bytes b = op.encode();
  auto back = Op::decode(b);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, op);
  EXPECT_EQ(back->parents.size(), 3u);  // order and repeats kept
  // Encoding the decoded record has to give the same bytes again, since an object's id is computed
  // from its content and would otherwise change.
  EXPECT_EQ(back->encode(), b);
}

TEST(OpRecord, EmptyViewEncodesEveryKey) {
  Op op;
  op.command = "vek init";
  Value v = op.to_value();
  const auto& view = v.as_map().at(4).as_map();
  // The encoder writes all five keys even when nothing is set, empty collections as arrays and an
  // unset policy as null, although the decoder would accept keys 2 to 4 missing.
  ASSERT_EQ(view.size(), 5u);
  for (std::uint64_t k : {0, 1, 2, 4}) EXPECT_EQ(view.at(k), Value::array()) << k;
  EXPECT_TRUE(view.at(3).is_null());
  EXPECT_EQ(*Op::decode(op.encode()), op);
}

TEST(OpRecord, MapsEncodeInAscendingOrder) {
  // Kept in a named variable because `view` below is a reference into it.
  Value root = sample_op().to_value();
  const auto& view = root.as_map().at(4).as_map();
  // Each check takes the first entry and then its first element, the sort key: `b` comes before
  // `main`, W(1) before W(9) and `empty` before `origin`.
  EXPECT_EQ(view.at(0).as_array()[0].as_array()[0], Value::text("b"));
  EXPECT_EQ(view.at(1).as_array()[0].as_array()[0], Value::bytes(W(1).view()));
  EXPECT_EQ(view.at(2).as_array()[0].as_array()[0], Value::text("empty"));
}

TEST(OpRecord, OptionalViewKeysAndDuplicates) {
  auto op = Op::decode(cbor::encode(op_with_view(minimal_view())));
  ASSERT_TRUE(op);
  EXPECT_TRUE(op->view.remotes.empty());
  EXPECT_FALSE(op->view.policy);
  EXPECT_TRUE(op->view.tags.empty());

  // Repeated names are accepted and the later pair wins: `m` maps first to H(1), then to H(2), and
  // H(2) stays. A null policy and the unknown key 9 must not make the decoder fail either.
  Value dup = Value::map({{0, Value::array({pair(Value::text("m"), hv(1)), pair(Value::text("m"), hv(2))})},
                          {1, Value::array()},
                          {2, Value::array({pair(Value::text("o"), Value::array({pair(Value::text("x"), hv(1))})),
                                            pair(Value::text("o"), Value::array())})},
                          {3, Value::null()},
                          {9, Value::text("ignored")}});
  auto d = Op::decode(cbor::encode(op_with_view(dup)));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->view.bookmarks.at("m"), H(2));
  EXPECT_TRUE(d->view.remotes.at("o").empty());  // the later pair replaces the whole map
}

TEST(OpRecord, ExtraKeysAreIgnoredAndLostOnEncode) {
  Value v = op_with_view(minimal_view());
  // The decoded op has no place for an unknown key, so decoding and encoding such a record again
  // does not give back the same bytes.
  v.as_map()[9] = Value::text("extra");
  auto op = Op::decode(cbor::encode(v));
  ASSERT_TRUE(op);
  EXPECT_FALSE(op->to_value().as_map().contains(9));
}

TEST(OpRecord, TrailingByteIsACborError) {
  Bytes b = sample_op().encode();
  // A 0 byte is a complete CBOR item by itself, so the fault is data after the one expected item,
  // not a broken value. The outer error has the Cbor kind and carries the precise reason in its
  // `cbor` member.
  b.push_back(0);
  auto r = Op::decode(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectError::Kind::Cbor);
  EXPECT_EQ(r.error().cbor.kind, cbor::DecodeError::Kind::TrailingBytes);
  // No input at all is an error, not an empty record.
  EXPECT_FALSE(Op::decode({}));
}

// One faulty record with the exact message expected for it; the tables for both decoders use this
// type.
struct DecodeCase {
  const char* name;
  Value op;
  std::string message;
};

// Puts one key into the view of an otherwise valid op, replacing the empty array under keys 0 and
// 1 or adding one of the optional keys.
Value with_view_key(std::uint64_t key, Value v) {
  Value view = minimal_view();
  view.as_map()[key] = std::move(v);
  return op_with_view(std::move(view));
}
// Takes the op by value, so the key is removed from a copy or a temporary and not from a map the
// caller still uses.
Value without(Value op, std::uint64_t key) {
  op.as_map().erase(key);
  return op;
}
Value with_op_key(std::uint64_t key, Value v) {
  Value op = op_with_view(minimal_view());
  op.as_map()[key] = std::move(v);
  return op;
}

TEST(OpRecord, DecodeErrorTable) {
  // One byte short of a hash: the CBOR type is right and only the length is wrong, so the decoder
  // gets past its type check to its length check.
  Value short_hash = Value::bytes(Bytes(31));
  Value text = Value::text("t");
  // Rows for the same field often pair a wrong type with a wrong length or range, because the
  // messages differ: a text parent gives `expected bytes`, a 31-byte one `expected 32 bytes`. For
  // the logical counter, 1 << 32 is 4294967296, one past the largest u32. Bookmarks inside a
  // remote share the name and state messages with plain bookmarks but have their own for the shape
  // of the pair.
  std::vector<DecodeCase> cases = {
      {"not a map", Value::array(), "op: expected map"},
      {"no version", without(op_with_view(minimal_view()), 0), "missing field 0 (version)"},
      {"version text", with_op_key(0, text), "version: expected unsigned integer"},
      {"version 2", with_op_key(0, Value::uint(2)), "unsupported format version 2"},
      {"no parents", without(op_with_view(minimal_view()), 1), "missing field 1 (parents)"},
      {"parents map", with_op_key(1, Value::map()), "parents: expected array"},
      {"parent text", with_op_key(1, Value::array({text})), "parent: expected bytes"},
      {"parent 31", with_op_key(1, Value::array({hv(1), short_hash})), "parent: expected 32 bytes"},
      {"no hlc", without(op_with_view(minimal_view()), 2), "missing field 2 (hlc)"},
      {"hlc array", with_op_key(2, Value::array()), "hlc: expected map"},
      {"hlc no wall", with_op_key(2, Value::map({{1, Value::uint(0)}})), "missing field 0 (hlc.wall_ms)"},
      {"hlc wall text", with_op_key(2, Value::map({{0, text}, {1, Value::uint(0)}})),
       "hlc.wall_ms: expected unsigned integer"},
      {"hlc no logical", with_op_key(2, Value::map({{0, Value::uint(5)}})), "missing field 1 (hlc.logical)"},
      {"hlc logical text", with_op_key(2, Value::map({{0, Value::uint(5)}, {1, text}})),
       "hlc.logical: expected unsigned integer"},
      {"hlc logical big", with_op_key(2, Value::map({{0, Value::uint(5)}, {1, Value::uint(1ULL << 32)}})),
       "hlc.logical: exceeds u32"},
      {"no command", without(op_with_view(minimal_view()), 3), "missing field 3 (command)"},
      {"command bytes", with_op_key(3, Value::bytes(Bytes{})), "command: expected text"},
      {"no view", without(op_with_view(minimal_view()), 4), "missing field 4 (view)"},
      {"view array", op_with_view(Value::array()), "view: expected map"},
      {"no bookmarks", op_with_view(Value::map({{1, Value::array()}})), "missing field 0 (bookmarks)"},
      {"no workspaces", op_with_view(Value::map({{0, Value::array()}})), "missing field 1 (workspaces)"},
      {"bookmarks map", with_view_key(0, Value::map()), "bookmarks: expected array"},
      {"bookmark text", with_view_key(0, Value::array({text})), "bookmark: expected array"},
      {"bookmark 3 items", with_view_key(0, Value::array({Value::array({text, hv(1), hv(1)})})),
       "bookmark: expected [name, state]"},
      {"bookmark name bytes", with_view_key(0, Value::array({pair(hv(1), hv(1))})), "bookmark name: expected text"},
      {"bookmark heads (format 1)", with_view_key(0, Value::array({pair(text, Value::array({hv(1)}))})),
       "bookmark state: expected bytes"},
      {"bookmark state 31", with_view_key(0, Value::array({pair(text, short_hash)})),
       "bookmark state: expected 32 bytes"},
      {"workspaces map", with_view_key(1, Value::map()), "workspaces: expected array"},
      {"workspace text", with_view_key(1, Value::array({text})), "workspace: expected array"},
      {"workspace 3 items", with_view_key(1, Value::array({Value::array({Value::bytes(W(1).view()), hv(1), hv(1)})})),
       "workspace: expected [id, change]"},
      {"workspace id text", with_view_key(1, Value::array({pair(text, hv(1))})), "workspace id: expected bytes"},
      {"workspace id 15", with_view_key(1, Value::array({pair(Value::bytes(Bytes(15)), hv(1))})),
       "workspace id: expected 16 bytes"},
      {"workspace change text", with_view_key(1, Value::array({pair(Value::bytes(W(1).view()), text)})),
       "workspace change: expected bytes"},
      {"workspace change 31", with_view_key(1, Value::array({pair(Value::bytes(W(1).view()), short_hash)})),
       "workspace change: expected 32 bytes"},
      {"remotes map", with_view_key(2, Value::map()), "remotes: expected array"},
      {"remote text", with_view_key(2, Value::array({text})), "remote: expected array"},
      {"remote 1 item", with_view_key(2, Value::array({Value::array({text})})), "remote: expected [name, bookmarks]"},
      {"remote name bytes", with_view_key(2, Value::array({pair(hv(1), Value::array())})), "remote name: expected text"},
      {"remote bookmarks map", with_view_key(2, Value::array({pair(text, Value::map())})),
       "remote bookmarks: expected array"},
      {"remote bookmark text", with_view_key(2, Value::array({pair(text, Value::array({text}))})),
       "remote bookmark: expected array"},
      {"remote bookmark 1 item", with_view_key(2, Value::array({pair(text, Value::array({Value::array({text})}))})),
       "remote bookmark: expected [name, state]"},
      {"remote bookmark name", with_view_key(2, Value::array({pair(text, Value::array({pair(hv(1), hv(1))}))})),
       "bookmark name: expected text"},
      {"remote bookmark state", with_view_key(2, Value::array({pair(text, Value::array({pair(text, text)}))})),
       "bookmark state: expected bytes"},
      {"remote bookmark state 31",
       with_view_key(2, Value::array({pair(text, Value::array({pair(text, short_hash)}))})),
       "bookmark state: expected 32 bytes"},
      {"policy text", with_view_key(3, text), "policy: expected bytes"},
      {"policy 31", with_view_key(3, short_hash), "policy: expected 32 bytes"},
      {"tags map", with_view_key(4, Value::map()), "tags: expected array"},
      {"tag text", with_view_key(4, Value::array({text})), "tag: expected array"},
      {"tag 3 items", with_view_key(4, Value::array({Value::array({text, hv(1), hv(2)})})), "tag: expected [name, state]"},
      {"tag name", with_view_key(4, Value::array({pair(hv(1), hv(1))})), "tag name: expected text"},
      {"tag state", with_view_key(4, Value::array({pair(text, text)})), "tag state: expected bytes"},
      {"tag state 31", with_view_key(4, Value::array({pair(text, short_hash)})), "tag state: expected 32 bytes"},
  };
  // The faults lie in the structure, so each row still encodes as valid CBOR and must fail with
  // the Schema kind, not Cbor.
  for (const auto& c : cases) {
    auto r = Op::decode(cbor::encode(c.op));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ObjectError::Kind::Schema) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(OpRecordV1, HeadsPerBookmarkAreSortedAndUnique) {
  // Heads go in as 3, 1, 3 and come out as 1, 3. Key 2 holds text, which the current decoder would
  // reject with `remotes: expected array`; the older one passes over it.
  Value view = Value::map({{0, Value::array({pair(Value::text("main"), Value::array({hv(3), hv(1), hv(3)}))})},
                           {1, Value::array({pair(Value::bytes(W(1).view()), hv(9))})},
                           {2, Value::text("ignored in the old form")}});
  Bytes b = cbor::encode(op_with_view(view));
  // The same bytes fail in the current decoder although both forms carry version 1, so a caller
  // has to know from elsewhere which form it is reading.
  EXPECT_EQ(Op::decode(b).error().message, "bookmark state: expected bytes");
  auto op = Op::decode_v1(b);
  ASSERT_TRUE(op) << op.error().to_string();
  EXPECT_EQ(op->view.bookmarks.at("main"), (std::vector<Hash>{H(1), H(3)}));
  EXPECT_EQ(op->view.workspaces.at(W(1)), H(9));
  EXPECT_EQ(op->command, "c");
}

TEST(OpRecordV1, DecodeErrors) {
  // Here a bare hash as bookmark state is the error and an array of heads is right, the reverse of
  // the current form. Checks outside the bookmarks give the same messages as before, as the parent
  // and workspace id rows show.
  std::vector<DecodeCase> cases = {
      {"view array", op_with_view(Value::array()), "view: expected map"},
      {"bookmark state hash", with_view_key(0, Value::array({pair(Value::text("m"), hv(1))})),
       "heads: expected array"},
      {"bookmark 1 item", with_view_key(0, Value::array({Value::array({Value::text("m")})})),
       "bookmark: expected [name, heads]"},
      {"head 31", with_view_key(0, Value::array({pair(Value::text("m"), Value::array({Value::bytes(Bytes(31))}))})),
       "head: expected 32 bytes"},
      {"head text", with_view_key(0, Value::array({pair(Value::text("m"), Value::array({Value::text("x")}))})),
       "head: expected bytes"},
      {"workspace id 15", with_view_key(1, Value::array({pair(Value::bytes(Bytes(15)), hv(1))})),
       "workspace id: expected 16 bytes"},
      {"parent 31", with_op_key(1, Value::array({Value::bytes(Bytes(31))})), "parent: expected 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = Op::decode_v1(cbor::encode(c.op));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace vek
