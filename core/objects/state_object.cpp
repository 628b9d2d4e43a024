#include "core/objects/state_object.hpp"

#include <algorithm>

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
  VEK_TRY(auto v, decode_map(body, "state"));
  const cbor::Map& m = v.as_map();
  VEK_CHECK(check_version(m));
  VEK_TRY(auto head_items, array_field(m, 1, "heads"));
  VEK_TRY(auto heads, decode_head_list(*head_items));
  if (std::adjacent_find(heads.begin(), heads.end(), std::greater_equal<Hash>()) != heads.end())
    return schema_error("state heads must be sorted and unique");
  return StateObject{std::move(heads)};
}

}  // namespace vek
