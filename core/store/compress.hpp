#pragma once
// zstd for pack entries: one-shot frames, from contexts kept for any thread (a large body gets
// one for its compression alone).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/util/bytes.hpp"

namespace vek::store {

inline constexpr int kPackLevel = 3;
inline constexpr int kRepackLevel = 9;

// Compressions a write batch runs at once: each running one holds a context of about a megabyte,
// kept to the end of the process, and the rest of the pool stays free for the work that feeds
// the batch (a checkpoint builds its next graphs meanwhile).
inline constexpr std::size_t kCompressLanes = 3;

// The body as one zstd frame when that is strictly shorter than the body; none when it is not.
// An error is the library's text.
[[nodiscard]] std::expected<std::optional<Bytes>, std::string> compress_if_smaller(ByteView body, int level);

// Decodes one frame whose content must be exactly `raw_len` bytes. Errors: "zstd: {library text}"
// for frames zstd refuses or that need more room, "mismatch" for any other disagreement.
// Memory grows with the output actually produced, never from lengths alone.
[[nodiscard]] std::expected<Bytes, std::string> decompress_exact(ByteView frame, std::uint32_t raw_len);

// Decodes one frame that declares its content size, exactly `into.size()` bytes, into `into`,
// for a caller that has the room already (the chunks of one content, each in its place).
// False for any other frame or any failure; `into` then holds nothing meaningful.
[[nodiscard]] bool decompress_into(ByteView frame, std::span<std::uint8_t> into);

}  // namespace vek::store
