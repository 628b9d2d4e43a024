/*
 * Turns decoded CBOR values into typed ones, reporting a mismatch as a schema error that carries
 * the caller's name for the value. A record decoder starts with decode_map, checks the version,
 * then looks up keys and narrows what they hold. Numbers, hashes and ids come back by value, while
 * maps, arrays, text and byte strings come back as pointers into the decoded tree, so the tree
 * must be kept while they are in use.
 */
#include "core/objects/schema.hpp"

#include "core/util/quote.hpp"

namespace vek::objects {

namespace {
std::string expected_msg(std::string_view name, std::string_view what) {
  return std::string(name) + ": expected " + std::string(what);
}
}  // namespace

ObjResult<const cbor::Value*> field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  auto it = m.find(key);
  if (it == m.end())
    return schema_error("missing field " + std::to_string(key) + " (" + std::string(name) + ")");
  // Points at the entry inside `m`, so it is good only while that entry stays in the map.
  return &it->second;
}

ObjResult<const cbor::Map*> as_map(const cbor::Value& v, std::string_view name) {
  if (!v.is_map()) return schema_error(expected_msg(name, "map"));
  return &v.as_map();
}

ObjResult<const cbor::Array*> as_array(const cbor::Value& v, std::string_view name) {
  if (!v.is_array()) return schema_error(expected_msg(name, "array"));
  return &v.as_array();
}

ObjResult<const std::string*> as_text(const cbor::Value& v, std::string_view name) {
  if (!v.is_text()) return schema_error(expected_msg(name, "text"));
  return &v.as_text();
}

ObjResult<const Bytes*> as_bytes(const cbor::Value& v, std::string_view name) {
  if (!v.is_bytes()) return schema_error(expected_msg(name, "bytes"));
  return &v.as_bytes();
}

ObjResult<Hash> as_hash(const cbor::Value& v, std::string_view name) {
  if (!v.is_bytes()) return schema_error(expected_msg(name, "bytes"));
  if (v.as_bytes().size() != 32) return schema_error(expected_msg(name, "32 bytes"));
  return Hash::from(v.as_bytes());
}

ObjResult<Id16Bytes> as_id16(const cbor::Value& v, std::string_view name) {
  if (!v.is_bytes()) return schema_error(expected_msg(name, "bytes"));
  if (v.as_bytes().size() != 16) return schema_error(expected_msg(name, "16 bytes"));
  Id16Bytes out;
  // The length test above has to come first, because std::copy writes as many bytes as the source
  // holds without looking at the room in `out`.
  std::copy(v.as_bytes().begin(), v.as_bytes().end(), out.begin());
  return out;
}

ObjResult<std::uint64_t> as_u64(const cbor::Value& v, std::string_view name) {
  if (!v.is_uint()) return schema_error(expected_msg(name, "unsigned integer"));
  return v.as_uint();
}

ObjResult<std::uint32_t> as_u32(const cbor::Value& v, std::string_view name) {
  if (!v.is_uint()) return schema_error(expected_msg(name, "unsigned integer"));
  // Tested before the cast, which would wrap: 4294967296 would come out as 0.
  if (v.as_uint() > 0xffffffffULL) return schema_error(std::string(name) + ": exceeds u32");
  return static_cast<std::uint32_t>(v.as_uint());
}

ObjResult<bool> as_bool(const cbor::Value& v, std::string_view name) {
  if (!v.is_bool()) return schema_error(expected_msg(name, "bool"));
  return v.as_bool();
}

ObjResult<void> check_version(const cbor::Map& m) {
  auto it = m.find(0);
  if (it == m.end()) return schema_error("missing field 0 (version)");
  if (!it->second.is_uint()) return schema_error("version: expected unsigned integer");
  // Only 1 passes; a record with 2 at key 0 fails with "unsupported format version 2".
  if (it->second.as_uint() != 1)
    return schema_error("unsupported format version " + std::to_string(it->second.as_uint()));
  return {};
}

ObjResult<void> check_placement_name(std::string_view name) {
  // Whole names are compared for the dots, so "..." and ".a" pass while ".." fails. The view
  // carries its length, so a zero byte in the middle is found rather than ending the search.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return schema_error("invalid placement name " + debug_quote(name));
  return {};
}

ObjResult<cbor::Value> decode_map(ByteView body, std::string_view name) {
  auto v = cbor::decode(body);
  // Bytes that do not decode give a Cbor error, while a well-decoded item of another type gives a
  // Schema error.
  if (!v) return cbor_error(v.error());
  if (!v->is_map()) return schema_error(expected_msg(name, "map"));
  // Moved out to spare a copy of the whole tree; the caller then owns what later pointers refer
  // to.
  return std::move(*v);
}

ObjectError change_id_expected_16() { return ObjectError::schema("change_id: expected 16 bytes"); }
std::string author_key_message() { return "author.key must be a 64-character hex KeyId"; }

}  // namespace vek::objects
