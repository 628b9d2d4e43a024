/*
 * Joins the lookup of a numbered map key with the type check of its value, so a decoder gets a
 * typed result or the first error. Each getter hands its own check to one shared template. Text,
 * array and map getters return pointers into the map passed in, which must outlive them.
 */
#include "core/objects/fields.hpp"

namespace vek::objects {

namespace {
template <class F>
auto typed(const cbor::Map& m, std::uint64_t key, std::string_view name, F check)
    -> decltype(check(std::declval<const cbor::Value&>(), name)) {
  auto v = field(m, key, name);
  if (!v) return std::unexpected(v.error());
  // The first star opens the result, the second follows its pointer to the value inside the map.
  return check(**v, name);
}
}  // namespace

ObjResult<std::uint64_t> u64_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  return typed(m, key, name, as_u64);
}
ObjResult<std::uint32_t> u32_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  return typed(m, key, name, as_u32);
}
ObjResult<Hash> hash_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  return typed(m, key, name, as_hash);
}
ObjResult<Id16Bytes> id16_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  return typed(m, key, name, as_id16);
}
ObjResult<const std::string*> text_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  return typed(m, key, name, as_text);
}
ObjResult<const cbor::Array*> array_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  return typed(m, key, name, as_array);
}
ObjResult<const cbor::Map*> map_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  return typed(m, key, name, as_map);
}

}  // namespace vek::objects
