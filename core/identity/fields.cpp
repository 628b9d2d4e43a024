/*
 * Turns a decoded CBOR array into a vector of hashes in input order, duplicates kept, and stops at
 * the first element that is not one.
 */
#include "core/identity/fields.hpp"

namespace vek::records {

objects::ObjResult<std::vector<Hash>> hash_list(const cbor::Value& v, std::string_view name,
                                                std::string_view element_name) {
  VEK_TRY(items, objects::as_array(v, name));
  std::vector<Hash> out;
  for (const cbor::Value& item : *items) {
    VEK_TRY(h, objects::as_hash(item, element_name));
    out.push_back(h);
  }
  return out;
}

}  // namespace vek::records
