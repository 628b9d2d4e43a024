/*
 * Turns a checkpoint into a four-key CBOR map and back; decode takes the fields in key order and
 * returns the first error it meets.
 */
#include "core/objects/checkpoint.hpp"

#include "core/objects/fields.hpp"
#include "core/objects/lists.hpp"

namespace vek {

Bytes Checkpoint::encode() const {
  cbor::Map m;
  m.emplace(0, cbor::Value::uint(1));
  m.emplace(1, objects::hash_list_value(heads));
  m.emplace(2, cbor::Value::uint(count));
  m.emplace(3, cbor::Value::bytes(payload.view()));
  return cbor::encode(cbor::Value::map(std::move(m)));
}

objects::ObjResult<Checkpoint> Checkpoint::decode(ByteView body) {
  using namespace objects;
  VEK_TRY(auto v, decode_map(body, "checkpoint"));
  const cbor::Map& m = v.as_map();
  // Checked ahead of the other fields, so a version error is the one reported even when a later
  // field is also bad.
  VEK_CHECK(check_version(m));
  VEK_TRY(auto head_items, array_field(m, 1, "heads"));
  VEK_TRY(auto heads, decode_head_list(*head_items));
  VEK_TRY(auto count, u64_field(m, 2, "count"));
  VEK_TRY(auto payload, hash_field(m, 3, "payload"));
  return Checkpoint{std::move(heads), count, payload};
}

}  // namespace vek
