#pragma once
// The failure to read a record's fields: bytes that are not canonical CBOR, or a schema problem.
#include <optional>
#include <string>
#include <vector>

#include "core/cbor/decode_error.hpp"

namespace vek {

struct ObjectError {
  enum class Kind : std::uint8_t { Cbor, Schema };
  Kind kind;
  cbor::DecodeError cbor{};  // when Cbor
  std::string message;       // when Schema

  static ObjectError from_cbor(cbor::DecodeError e) { return {Kind::Cbor, e, {}}; }
  static ObjectError schema(std::string msg) { return {Kind::Schema, {}, std::move(msg)}; }

  // "cbor: ..." or "schema: ..."
  std::string to_string() const;
  std::string debug() const;
  // What a report adds after the text: nothing, since the text holds the cause already.
  std::vector<std::string> causes() const;
  bool operator==(const ObjectError& o) const;
};

}  // namespace vek
