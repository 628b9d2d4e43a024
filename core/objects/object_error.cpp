#include "core/objects/object_error.hpp"

#include "core/util/quote.hpp"

namespace vek {

std::string ObjectError::to_string() const {
  return kind == Kind::Cbor ? "cbor: " + cbor.to_string() : "schema: " + message;
}

std::string ObjectError::debug() const {
  return kind == Kind::Cbor ? "Cbor(" + cbor.debug() + ")" : "Schema(" + debug_quote(message) + ")";
}

std::optional<std::string> ObjectError::cause() const {
  if (kind == Kind::Cbor) return cbor.to_string();
  return std::nullopt;
}

std::vector<std::string> ObjectError::causes() const {
  if (auto c = cause()) return {*c};
  return {};
}

bool ObjectError::operator==(const ObjectError& o) const {
  if (kind != o.kind) return false;
  return kind == Kind::Cbor ? cbor == o.cbor : message == o.message;
}

}  // namespace vek
