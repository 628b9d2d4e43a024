#pragma once
// Small helpers the trust records' decoders share: read a field with one of the schema readers,
// and return the first failure.
#include <expected>
#include <string_view>
#include <vector>

#include "core/objects/schema.hpp"

// Evaluates `expr` (an expected); on failure returns its error, else binds the value to `name`.
#define VEK_TRY(name, expr)                                             \
  auto name##_result = (expr);                                          \
  if (!name##_result) return std::unexpected(name##_result.error()); \
  auto& name = *name##_result

namespace vek::records {

// The field under `key`, read by `reader` (one of objects::as_*) with the field's name.
template <class Reader>
auto read(const cbor::Map& m, std::uint64_t key, std::string_view name, Reader reader)
    -> decltype(reader(std::declval<const cbor::Value&>(), name)) {
  auto f = objects::field(m, key, name);
  if (!f) return std::unexpected(f.error());
  return reader(**f, name);
}

// An array of 32-byte hashes; element errors carry `element_name`. Grows as items arrive.
objects::ObjResult<std::vector<Hash>> hash_list(const cbor::Value& v, std::string_view name,
                                                std::string_view element_name);

}  // namespace vek::records
