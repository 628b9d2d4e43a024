#include <gtest/gtest.h>

#include "core/error/error.hpp"
#include "core/error/report.hpp"
#include "core/store/store_error.hpp"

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
  EXPECT_TRUE(io.causes().empty());  // the reason is told once, in the text

  Error store = Error::from_store(StoreError::not_found(d));
  EXPECT_EQ(store.to_string(), "object " + d.to_hex() + " not found");
  EXPECT_TRUE(store.causes().empty());
  EXPECT_EQ(store.debug(), "Store(\"object " + d.to_hex() + " not found\")");

  Error schema = Error::from_object(ObjectError::schema("op: expected map"));
  EXPECT_EQ(schema.to_string(), "schema: op: expected map");
  EXPECT_TRUE(schema.causes().empty());
  Error cbor = Error::from_object(ObjectError::from_cbor({cbor::DecodeError::Kind::UnexpectedEnd}));
  EXPECT_EQ(cbor.to_string(), "cbor: unexpected end of input");
  EXPECT_TRUE(cbor.causes().empty());  // the decode error ends the text: said once
  EXPECT_EQ(cbor.debug(), "Object(Cbor(UnexpectedEnd))");

  Error msg = Error::msg("no bookmark \"x\"");
  EXPECT_EQ(msg.to_string(), "no bookmark \"x\"");
  EXPECT_EQ(msg.debug(), "Msg(\"no bookmark \\\"x\\\"\")");
  EXPECT_EQ(Report::from(io).context("opening repository").line(),
            "opening repository: " + io.to_string());
}

// The report line names the decode failure once, however many layers hold it.
TEST(CoreError, StoreErrorAroundAnObjectErrorSaysItsCauseOnce) {
  Error e = Error::from_store(StoreError::from_object(ObjectError::from_cbor({cbor::DecodeError::Kind::UnexpectedEnd})));
  EXPECT_EQ(e.to_string(), "object cbor: unexpected end of input");
  EXPECT_TRUE(e.causes().empty());
  EXPECT_EQ(Report::from(e).context("reading x").line(), "reading x: object cbor: unexpected end of input");
  EXPECT_EQ(e.debug(), "Store(\"object cbor: unexpected end of input\")");
}

// Each kind hands back its own payload and nothing of another kind's: callers test io()
// and message() without looking at the kind first.
TEST(CoreError, PayloadsReadBackOnlyFromTheirOwnKind) {
  Hash h;
  h.bytes.fill(0xab);
  struct Case {
    const char* name;
    Error e;
    Error::Kind kind;
    int io_code;
    std::string message;
    bool store, object;
  };
  const Case cases[] = {
      {"io", Error::from_errno(ENOENT), Error::Kind::Io, ENOENT, "", false, false},
      {"msg", Error::msg("no bookmark x"), Error::Kind::Msg, 0, "no bookmark x", false, false},
      {"store", Error::from_store(StoreError::not_found(h)), Error::Kind::Store, 0, "", true, false},
      {"object", Error::from_object(ObjectError::schema("x")), Error::Kind::Object, 0, "", false, true},
      {"state", Error::state(h, h), Error::Kind::State, 0, "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.kind, c.kind) << c.name;
    EXPECT_EQ(c.e.io().code, c.io_code) << c.name;
    EXPECT_EQ(c.e.io().not_found(), c.io_code == ENOENT) << c.name;
    EXPECT_EQ(c.e.message(), c.message) << c.name;
    EXPECT_EQ(c.e.as<StoreError>() != nullptr, c.store) << c.name;
    EXPECT_EQ(c.e.as<ObjectError>() != nullptr, c.object) << c.name;
  }
  EXPECT_EQ(cases[2].e.as<StoreError>()->kind, StoreError::Kind::NotFound);
  EXPECT_EQ(cases[2].e.as<StoreError>()->hash, h);
  EXPECT_EQ(*cases[3].e.as<ObjectError>(), ObjectError::schema("x"));
}

// A result carries its error by pointer: a Result<bool> that held the whole payload was
// hundreds of bytes, copied on every return.
TEST(CoreError, ResultsStaySmall) {
  EXPECT_LE(sizeof(Error), 32u);
  EXPECT_LE(sizeof(Result<bool>), 40u);
}

}  // namespace
}  // namespace vek
