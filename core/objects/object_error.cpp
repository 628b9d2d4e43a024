#include "core/objects/object_error.hpp"

#include "core/util/quote.hpp"

namespace vek {

std::string ObjectError::to_string() const {
  return kind == Kind::Cbor ? "cbor: " + cbor.to_string() : "schema: " + message;
}

std::string ObjectError::debug() const {
  return kind == Kind::Cbor ? "Cbor(" + cbor.debug() + ")" : "Schema(" + debug_quote(message) + ")";
}

std::vector<std::string> ObjectError::causes() const {
  // The decode error's text is already the end of this error's own ("cbor: …"): told again
  // as a cause, every report would say it twice.
  return {};
}

bool ObjectError::operator==(const ObjectError& o) const {
  if (kind != o.kind) return false;
  return kind == Kind::Cbor ? cbor == o.cbor : message == o.message;
}

}  // namespace vek
