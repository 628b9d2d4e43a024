#pragma once
// A content's chunks read from the packs straight into their places in one buffer: no buffer
// of their own first, zeroed, filled and then copied into the content.
#include <cstdint>
#include <optional>
#include <span>

#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"

namespace vek {
class Store;
}

namespace vek::store {

// Contents larger than this are left to the general way, which grows its buffer as chunks
// arrive rather than from the lengths the index states.
inline constexpr std::uint64_t kMostPackedInto = std::uint64_t{64} << 20;
// Contents from this size have their chunks read on the thread pool.
inline constexpr std::uint64_t kPackedIntoOnPoolBytes = std::uint64_t{256} << 10;

// The content of the chunks `ids`, joined, when every one is a packed chunk (each no longer
// than a chunk can be) whose record reads back to its id, and their lengths come to exactly
// `length`. None otherwise: the caller reads them the general way, which finds a loose copy or
// says what is wrong.
[[nodiscard]] std::optional<Bytes> read_packed_chunks(const Store& store, std::span<const Hash> ids,
                                                      std::uint64_t length);

}  // namespace vek::store
