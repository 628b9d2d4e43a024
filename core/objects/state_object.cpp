/*
 * Writes and reads the record of a set of heads. Decoding first tries the encoder's exact byte
 * layout and otherwise falls back to the general CBOR path, which produces the errors.
 */
#include "core/objects/state_object.hpp"

#include <algorithm>

#include "core/objects/direct_read.hpp"
#include "core/objects/fields.hpp"
#include "core/objects/lists.hpp"

namespace vek {

Bytes StateObject::encode(std::span<const Hash> heads) {
  cbor::Map m;
  m.emplace(0, cbor::Value::uint(1));
  m.emplace(1, objects::hash_list_value(heads));
  return cbor::encode(cbor::Value::map(std::move(m)));
}

objects::ObjResult<StateObject> StateObject::decode(ByteView body) {
  using namespace objects;
  // The encoder's exact form, {0: 1, 1: [heads, increasing]}, read without building values.
  static constexpr std::uint8_t kPrefix[] = {0xa2, 0x00, 0x01, 0x01};
  if (body.size() >= sizeof kPrefix && std::equal(std::begin(kPrefix), std::end(kPrefix), body.begin())) {
    cbor::Reader r(body);
    r.pos = sizeof kPrefix;
    // Bytes left after the heads also send the record to the general path, so a failure here is
    // not yet an error.
    if (auto heads = read_sorted_hashes(r); heads && r.at_end()) return StateObject{std::move(*heads)};
  }
  VEK_TRY(auto v, decode_map(body, "state"));
  const cbor::Map& m = v.as_map();
  VEK_CHECK(check_version(m));
  VEK_TRY(auto head_items, array_field(m, 1, "heads"));
  VEK_TRY(auto heads, decode_head_list(*head_items));
  // With greater_equal, a neighbouring pair matches when it is equal or descending, so one pass
  // catches both duplicates and disorder.
  if (std::adjacent_find(heads.begin(), heads.end(), std::greater_equal<Hash>()) != heads.end())
    return schema_error("state heads must be sorted and unique");
  return StateObject{std::move(heads)};
}

}  // namespace vek
