/*
 * Renders a decode failure as a readable message or as its kind's name, and compares two failures
 * by kind and text.
 */
#include "core/cbor/decode_error.hpp"

#include <cstring>

namespace vek::cbor {

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::UnexpectedEnd: return "unexpected end of input";
    // Wrapped in std::string because two C strings cannot be joined with +. The kinds that return
    // a fixed text leave `detail` out.
    case Kind::NonCanonical: return std::string("non-canonical encoding: ") + detail;
    case Kind::Unsupported: return std::string("unsupported CBOR item: ") + detail;
    case Kind::TrailingBytes: return "trailing bytes after value";
    case Kind::InvalidUtf8: return "invalid UTF-8 in text string";
    case Kind::BadMapKey: return "map keys must be strictly increasing unsigned integers";
    case Kind::LengthOverflow: return "length exceeds input";
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return "";
}

std::string DecodeError::debug() const {
  switch (kind) {
    case Kind::UnexpectedEnd: return "UnexpectedEnd";
    case Kind::NonCanonical: return std::string("NonCanonical(\"") + detail + "\")";
    case Kind::Unsupported: return std::string("Unsupported(\"") + detail + "\")";
    case Kind::TrailingBytes: return "TrailingBytes";
    case Kind::InvalidUtf8: return "InvalidUtf8";
    case Kind::BadMapKey: return "BadMapKey";
    case Kind::LengthOverflow: return "LengthOverflow";
  }
  return "";
}

bool DecodeError::operator==(const DecodeError& o) const {
  // Compares the characters, since equal literals may sit at different addresses; neither `detail`
  // may be null.
  return kind == o.kind && std::strcmp(detail, o.detail) == 0;
}

}  // namespace vek::cbor
