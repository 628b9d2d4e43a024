/*
 * Pins the exact error texts and the accept/reject boundaries of the helpers that turn decoded
 * CBOR values into typed schema fields, and then how those errors read once wrapped. A failure
 * passes from ObjectError into Error, directly or through StoreError, and last into Report,
 * gaining text in front on the way. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/error/error.hpp"
#include "core/error/report.hpp"
#include "core/objects/schema.hpp"
#include "core/store/store_error.hpp"

namespace vek::objects {
namespace {

using cbor::Value;

TEST(Schema, HelperMessagesNameTheField) {
  cbor::Map m;
  m[0] = Value::uint(1);
  EXPECT_EQ(field(m, 9, "extra").error().to_string(), "schema: missing field 9 (extra)");
  struct Case {
    ObjResult<int> r;
    std::string text;
  };
  // message is the bare text, without the "schema: " that to_string() puts in front above.
  auto msg = [](auto r) { return r.error().message; };
  // 4294967296 is 2^32, one past the largest u32; the next line accepts 2^32 - 1, so the pair
  // fixes the boundary.
  EXPECT_EQ(msg(as_u32(Value::uint(4294967296ULL), "n")), "n: exceeds u32");
  EXPECT_EQ(*as_u32(Value::uint(4294967295ULL), "n"), 4294967295u);
  EXPECT_EQ(msg(as_u32(Value::text("1"), "n")), "n: expected unsigned integer");
  EXPECT_EQ(msg(as_u64(Value::null(), "t")), "t: expected unsigned integer");
  EXPECT_EQ(msg(as_hash(Value::bytes(Bytes(31)), "h")), "h: expected 32 bytes");
  EXPECT_EQ(msg(as_hash(Value::text("x"), "h")), "h: expected bytes");
  // A full 32-byte value is refused too, so 16 is an exact length and not a minimum.
  EXPECT_EQ(msg(as_id16(Value::bytes(Bytes(32)), "change_id")), "change_id: expected 16 bytes");
  EXPECT_EQ(msg(as_map(Value::uint(1), "m")), "m: expected map");
  EXPECT_EQ(msg(as_array(Value::uint(1), "deps")), "deps: expected array");
  EXPECT_EQ(msg(as_text(Value::uint(1), "msg")), "msg: expected text");
  EXPECT_EQ(msg(as_bytes(Value::uint(1), "b")), "b: expected bytes");
}

TEST(Schema, CheckVersion) {
  // The version sits under key 0; the empty map stands for a field that is absent.
  cbor::Map two{{0, Value::uint(2)}}, text{{0, Value::text("1")}}, none, one{{0, Value::uint(1)}};
  EXPECT_EQ(check_version(two).error().message, "unsupported format version 2");
  EXPECT_EQ(check_version(text).error().message, "version: expected unsigned integer");
  EXPECT_EQ(check_version(none).error().message, "missing field 0 (version)");
  EXPECT_TRUE(check_version(one));
}

TEST(Schema, PlacementNames) {
  // The count of 3 keeps the NUL inside the name; without it the string would end at "a".
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\0b", 3)})
    EXPECT_FALSE(check_placement_name(bad)) << bad;
  // Only the exact names "." and ".." are special, so "..." and ".hidden" pass, as does a
  // backslash.
  for (std::string good : {"...", ".hidden", "a b", "back\\slash", "ünï"})
    EXPECT_TRUE(check_placement_name(good)) << good;
  EXPECT_EQ(check_placement_name("a/b").error().message, "invalid placement name \"a/b\"");
  // The slash makes this name invalid; the quote and newline show that the message escapes what it
  // quotes and stays on one line.
  EXPECT_EQ(check_placement_name(std::string("a/\"\n", 4)).error().message,
            "invalid placement name \"a/\\\"\\n\"");
}

TEST(CoreError, TextsAndCauses) {
  Error obj = Error::from_object(ObjectError::schema("deps: expected array"));
  EXPECT_EQ(obj.to_string(), "schema: deps: expected array");
  EXPECT_TRUE(obj.causes().empty());

  // 0x20 is the CBOR encoding of -1, which is well formed but refused by this decoder.
  auto bad = cbor::decode(Bytes{0x20});
  Error cb = Error::from_object(ObjectError::from_cbor(bad.error()));
  EXPECT_EQ(cb.to_string(), "cbor: unsupported CBOR item: negative integer");
  EXPECT_TRUE(cb.causes().empty());

  Hash a, b;
  a.bytes[0] = 0xab;
  b.bytes[31] = 0x01;
  EXPECT_EQ(Error::state(a, b).to_string(),
            "change " + a.to_hex() + " depends on " + b.to_hex() + ", which is not in the state");

  // The store layer adds "object " before the text that the object error already had.
  Error st = Error::from_store(StoreError::from_object(ObjectError::schema("missing field 3 (author)")));
  EXPECT_EQ(st.to_string(), "object schema: missing field 3 (author)");

  Report r = Report::from(cb).context("opening repository");
  EXPECT_EQ(r.line(), "opening repository: cbor: unsupported CBOR item: negative integer");
}

}  // namespace
}  // namespace vek::objects
