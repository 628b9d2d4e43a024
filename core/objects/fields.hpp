#pragma once
// A record field looked up and type-checked in one step, under one name for both messages
// ("missing field {key} ({name})", "{name}: expected ..."); and the early-return macros the
// record decoders use.
#include "core/error/try.hpp"
#include "core/objects/schema.hpp"

namespace vek::objects {

[[nodiscard]] ObjResult<std::uint64_t> u64_field(const cbor::Map& m, std::uint64_t key, std::string_view name);
[[nodiscard]] ObjResult<std::uint32_t> u32_field(const cbor::Map& m, std::uint64_t key, std::string_view name);
[[nodiscard]] ObjResult<Hash> hash_field(const cbor::Map& m, std::uint64_t key, std::string_view name);
[[nodiscard]] ObjResult<Id16Bytes> id16_field(const cbor::Map& m, std::uint64_t key, std::string_view name);
[[nodiscard]] ObjResult<const std::string*> text_field(const cbor::Map& m, std::uint64_t key, std::string_view name);
[[nodiscard]] ObjResult<const cbor::Array*> array_field(const cbor::Map& m, std::uint64_t key,
                                                        std::string_view name);
[[nodiscard]] ObjResult<const cbor::Map*> map_field(const cbor::Map& m, std::uint64_t key, std::string_view name);

}  // namespace vek::objects
