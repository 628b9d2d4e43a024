/*
 * Turns a store failure into the single text a report shows, with the kind choosing which fields
 * are read. The other fields keep their defaults, so an error should come from the factory that
 * fills what its kind needs.
 */
#include "core/store/store_error.hpp"

#include "core/util/quote.hpp"

namespace vek {

std::string StoreError::to_string() const {
  switch (kind) {
    case Kind::Io: return "io: " + io.to_string();
    case Kind::Corrupt: return "corrupt object " + hash.to_hex() + ": " + detail;
    // Dereferences the optional, which from_object fills; a bare Kind::Object error would have
    // nothing here to read.
    case Kind::Object: return "object " + object->to_string();
    case Kind::WrongType:
      return "object " + hash.to_hex() + " is a " + detail + ", expected " + expected;
    case Kind::NotFound: return "object " + hash.to_hex() + " not found";
    case Kind::TooLarge:
      return "a " + detail + " object of " + std::to_string(size) + " bytes is larger than the " +
             std::to_string(limit) +
             " bytes an object may be; nothing was stored. A change this large adds or touches too "
             "many files at once: commit it in parts (a directory at a time)";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "";
}

std::vector<std::string> StoreError::causes() const {
  // Every text above already ends with its cause's ("object cbor: …"): a report names it once.
  return {};
}

std::string StoreError::debug() const { return debug_quote(to_string()); }

}  // namespace vek
