#pragma once
// Field-by-field readers of record maps; every failure names the field that was wrong.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/cbor/cbor.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/object_error.hpp"

namespace vek::objects {

template <class T>
using ObjResult = std::expected<T, ObjectError>;

inline std::unexpected<ObjectError> schema_error(std::string msg) {
  return std::unexpected(ObjectError::schema(std::move(msg)));
}
inline std::unexpected<ObjectError> cbor_error(cbor::DecodeError e) {
  return std::unexpected(ObjectError::from_cbor(e));
}

// "missing field {key} ({name})"
[[nodiscard]] ObjResult<const cbor::Value*> field(const cbor::Map& m, std::uint64_t key, std::string_view name);
[[nodiscard]] ObjResult<const cbor::Map*> as_map(const cbor::Value& v, std::string_view name);
[[nodiscard]] ObjResult<const cbor::Array*> as_array(const cbor::Value& v, std::string_view name);
[[nodiscard]] ObjResult<const std::string*> as_text(const cbor::Value& v, std::string_view name);
[[nodiscard]] ObjResult<const Bytes*> as_bytes(const cbor::Value& v, std::string_view name);
[[nodiscard]] ObjResult<Hash> as_hash(const cbor::Value& v, std::string_view name);
[[nodiscard]] ObjResult<Id16Bytes> as_id16(const cbor::Value& v, std::string_view name);
[[nodiscard]] ObjResult<std::uint64_t> as_u64(const cbor::Value& v, std::string_view name);
[[nodiscard]] ObjResult<std::uint32_t> as_u32(const cbor::Value& v, std::string_view name);
[[nodiscard]] ObjResult<bool> as_bool(const cbor::Value& v, std::string_view name);
// Key 0 must hold Uint 1.
[[nodiscard]] ObjResult<void> check_version(const cbor::Map& m);
// Refuses "", ".", "..", and names holding "/" or a zero byte.
[[nodiscard]] ObjResult<void> check_placement_name(std::string_view name);

// Decodes bytes as one canonical item and requires a map ("{name}: expected map").
[[nodiscard]] ObjResult<cbor::Value> decode_map(ByteView body, std::string_view name);

// Fixed messages used by several decoders.
ObjectError change_id_expected_16();
std::string author_key_message();  // "author.key must be a 64-character hex KeyId"

}  // namespace vek::objects
