#include <gtest/gtest.h>

#include "core/error/error.hpp"
#include "core/error/report.hpp"

namespace vek {
namespace {

Hash H(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

TEST(CoreError, TextsCausesAndDebugForms) {
  Hash c = H(0xcc), d = H(0xdd);
  Error state = Error::state(c, d);
  EXPECT_EQ(state.to_string(), "change " + c.to_hex() + " depends on " + d.to_hex() + ", which is not in the state");
  EXPECT_TRUE(state.causes().empty());
  EXPECT_EQ(state.debug(), "State(" + d.to_hex() + ", " + c.to_hex() + ")");

  Error io = Error::from_errno(ENOENT);
  EXPECT_EQ(io.to_string(), "io: " + IoError::from_errno(ENOENT).message);
  EXPECT_EQ(io.causes(), std::vector<std::string>{IoError::from_errno(ENOENT).message});

  Error store = Error::from_store(StoreError::not_found(d));
  EXPECT_EQ(store.to_string(), "object " + d.to_hex() + " not found");
  EXPECT_TRUE(store.causes().empty());
  EXPECT_EQ(store.debug(), "Store(\"object " + d.to_hex() + " not found\")");

  Error schema = Error::from_object(ObjectError::schema("op: expected map"));
  EXPECT_EQ(schema.to_string(), "schema: op: expected map");
  EXPECT_TRUE(schema.causes().empty());
  Error cbor = Error::from_object(ObjectError::from_cbor({cbor::DecodeError::Kind::UnexpectedEnd}));
  EXPECT_EQ(cbor.to_string(), "cbor: unexpected end of input");
  EXPECT_EQ(cbor.causes(), std::vector<std::string>{"unexpected end of input"});
  EXPECT_EQ(cbor.debug(), "Object(Cbor(UnexpectedEnd))");

  Error msg = Error::msg("no bookmark \"x\"");
  EXPECT_EQ(msg.to_string(), "no bookmark \"x\"");
  EXPECT_EQ(msg.debug(), "Msg(\"no bookmark \\\"x\\\"\")");
  EXPECT_EQ(Report::from(io).context("opening repository").line(),
            "opening repository: " + io.to_string() + ": " + IoError::from_errno(ENOENT).message);
}

}  // namespace
}  // namespace vek
