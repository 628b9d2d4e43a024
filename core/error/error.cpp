#include "core/error/error.hpp"

#include "core/util/quote.hpp"

namespace vek {

std::string Error::to_string() const {
  switch (kind) {
    case Kind::Io: return "io: " + io.to_string();
    case Kind::Store: return store->to_string();
    case Kind::Object: return object->to_string();
    case Kind::State:
      return "change " + change.to_hex() + " depends on " + missing.to_hex() +
             ", which is not in the state";
    case Kind::Msg: return message;
  }
  return "";
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  switch (kind) {
    case Kind::Io: out.push_back(io.to_string()); break;
    case Kind::Store:
      if (auto c = store->cause()) {
        out.push_back(*c);
        // An object error inside a store error has its own cause in turn.
        if (store->kind == StoreError::Kind::Object)
          if (auto cc = store->object->cause()) out.push_back(*cc);
      }
      break;
    case Kind::Object:
      if (auto c = object->cause()) out.push_back(*c);
      break;
    default: break;
  }
  return out;
}

std::string Error::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + debug_quote(io.to_string()) + ")";
    case Kind::Store: return "Store(" + debug_quote(store->to_string()) + ")";
    case Kind::Object: return "Object(" + object->debug() + ")";
    case Kind::State: return "State(" + missing.to_hex() + ", " + change.to_hex() + ")";
    case Kind::Msg: return "Msg(" + debug_quote(message) + ")";
  }
  return "";
}

}  // namespace vek
