#pragma once
// A record field looked up and type-checked in one step, under one name for both messages
// ("missing field {key} ({name})", "{name}: expected ..."); and the early-return macros the
// record decoders use.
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

#define VEK_OBJ_CONCAT_(a, b) a##b
#define VEK_OBJ_CONCAT(a, b) VEK_OBJ_CONCAT_(a, b)
// `VEK_TRY(auto x, expr);` binds the value of an expected, or returns its error.
#define VEK_TRY(lhs, expr)                                                                        \
  auto VEK_OBJ_CONCAT(vek_try_, __LINE__) = (expr);                                               \
  if (!VEK_OBJ_CONCAT(vek_try_, __LINE__))                                                        \
    return std::unexpected(std::move(VEK_OBJ_CONCAT(vek_try_, __LINE__).error()));                 \
  lhs = std::move(*VEK_OBJ_CONCAT(vek_try_, __LINE__))
// `VEK_CHECK(expr);` for an expected<void>.
#define VEK_CHECK(expr)                                                                           \
  do {                                                                                            \
    if (auto vek_check_r = (expr); !vek_check_r) return std::unexpected(std::move(vek_check_r.error())); \
  } while (0)
