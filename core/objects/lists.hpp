#pragma once
// Decoders of the plain lists that many records hold: hashes under a fixed element name, and
// lines as byte strings. The first bad element ends the decode with its message.
#include <vector>

#include "core/cbor/value.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/schema.hpp"

namespace vek::objects {

// Each element through as_hash under `element` ("{element}: expected 32 bytes", ...).
[[nodiscard]] ObjResult<std::vector<Hash>> decode_hashes(const cbor::Array& items, std::string_view element);

[[nodiscard]] ObjResult<std::vector<Hash>> decode_hash_list(const cbor::Array& items);   // "hash"
[[nodiscard]] ObjResult<std::vector<Hash>> decode_head_list(const cbor::Array& items);   // "head"
[[nodiscard]] ObjResult<std::vector<Hash>> decode_dep_list(const cbor::Array& items);    // "dep"
[[nodiscard]] ObjResult<std::vector<Hash>> decode_chunk_list(const cbor::Array& items);  // "chunk"

// An array of hashes, in the order given.
cbor::Value hash_list_value(std::span<const Hash> hashes);

}  // namespace vek::objects

namespace vek::lines {

// Every element must be a byte string ("line: expected bytes"); the views borrow the values.
[[nodiscard]] objects::ObjResult<std::vector<ByteView>> decode_line_list(const cbor::Array& items);

}  // namespace vek::lines
