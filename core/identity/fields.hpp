#pragma once
// Small helpers the trust records' decoders share: read a field with one of the schema readers,
// and return the first failure.
#include <expected>
#include <string_view>

#include "core/objects/fields.hpp"
#include "core/objects/schema.hpp"

namespace vek::records {

// The field under `key`, read by `reader` (one of objects::as_*) with the field's name.
template <class Reader>
auto read(const cbor::Map& m, std::uint64_t key, std::string_view name, Reader reader)
    -> decltype(reader(std::declval<const cbor::Value&>(), name)) {
  auto f = objects::field(m, key, name);
  if (!f) return std::unexpected(f.error());
  return reader(**f, name);
}

}  // namespace vek::records
