#pragma once
#include <cstdint>
#include <string>

namespace vek::cbor {

// A failure of the canonical decoder. `detail` is one of a fixed set of texts.
struct DecodeError {
  enum class Kind : std::uint8_t {
    UnexpectedEnd,
    NonCanonical,
    Unsupported,
    TrailingBytes,
    InvalidUtf8,
    BadMapKey,
    LengthOverflow,
  };
  Kind kind;
  const char* detail = "";

  std::string to_string() const;
  std::string debug() const;
  bool operator==(const DecodeError& o) const;
};

}  // namespace vek::cbor
