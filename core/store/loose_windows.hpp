#pragma once
// Checking a large loose object a window at a time, so that a mapped file's pages can be given
// back as soon as they are hashed.
#include <cstddef>
#include <expected>
#include <functional>
#include <utility>

#include "core/hash/hash.hpp"
#include "core/store/store_error.hpp"

namespace vek::store {

inline constexpr std::size_t kLooseWindow = std::size_t{4} << 20;

// parse_loose_in_place, hashing the file kLooseWindow bytes (from its start) at a time and
// handing each window to `hashed` once it is.
[[nodiscard]] std::expected<std::pair<ObjectKind, ByteView>, StoreError> parse_loose_in_place(
    ByteView file, const Hash& expected, const std::function<void(ByteView)>& hashed);

}  // namespace vek::store
