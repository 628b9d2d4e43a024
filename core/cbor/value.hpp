/*
 * Holds one item as a variant whose active alternative is its kind. Arrays and maps own their
 * children, so copying a Value copies the whole tree beneath it. Code builds one through the named
 * factories, then asks for the kind before using the matching accessor; the non-const accessors
 * allow changes in place.
 */
#pragma once
// The one in-memory item of the canonical CBOR subset: every record is built from these.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/util/bytes.hpp"

namespace vek::cbor {

class Value;
using Array = std::vector<Value>;
// Keys iterate in ascending order, which is also the canonical encoding order.
using Map = std::map<std::uint64_t, Value>;
// Gives null its own alternative in the variant; the equality is needed for Value's comparison,
// and two nulls are equal.
struct Null {
  bool operator==(const Null&) const = default;
};

class Value {
 public:
  // The order must match the alternatives of `v_`, because kind() casts the variant's index: index
  // 3 is Array in both.
  enum class Kind : std::uint8_t { Uint, Bytes, Text, Array, Map, Bool, Null };

  Value() : v_(Null{}) {}
  static Value uint(std::uint64_t n) { return Value(n); }
  static Value bytes(Bytes b) { return Value(std::move(b)); }
  // Copies the viewed bytes, so the Value does not depend on the input buffer's lifetime.
  static Value bytes(ByteView b) { return Value(Bytes(b.begin(), b.end())); }
  static Value text(std::string t) { return Value(std::move(t)); }
  static Value array(Array a = {}) { return Value(std::move(a)); }
  static Value map(Map m = {}) { return Value(std::move(m)); }
  static Value boolean(bool b) { return Value(b); }
  static Value null() { return Value(); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_uint() const { return kind() == Kind::Uint; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors require the matching kind; callers check first (see objects::as_*).
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  // With another kind held, std::get throws std::bad_variant_access.
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  Bytes& as_bytes() { return std::get<Bytes>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  std::string& as_text() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }

  // Different kinds are unequal, so uint 1 is not true; arrays and maps compare their children in
  // turn.
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  // Private, so outside callers name the kind through a factory: by overload alone, a string
  // literal would choose bool over std::string.
  explicit Value(std::uint64_t n) : v_(n) {}
  explicit Value(Bytes b) : v_(std::move(b)) {}
  explicit Value(std::string t) : v_(std::move(t)) {}
  explicit Value(Array a) : v_(std::move(a)) {}
  explicit Value(Map m) : v_(std::move(m)) {}
  explicit Value(bool b) : v_(b) {}

  std::variant<std::uint64_t, Bytes, std::string, Array, Map, bool, Null> v_;
};

}  // namespace vek::cbor
