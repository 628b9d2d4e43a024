#pragma once
// The lines of an insert as CBOR, and the checks of a text blob's content against its insert.
#include <cstdint>
#include <vector>

#include "core/lines/lines.hpp"
#include "core/objects/schema.hpp"
#include "core/objects/text_blob.hpp"

namespace vek::objects {

// An insert is written inline exactly when its lines encode to at most this many bytes
// (versions 2 and 3).
inline constexpr std::uint64_t kMaxInlineLinesSize = 4095;

// The CBOR array of the lines, one byte string each.
Bytes encode_lines(const Lines& lines);
// The size encode_lines would give, without building it.
std::uint64_t encoded_lines_size(const Lines& lines);

// Decodes a text blob's content in `form` and checks it: not short enough to be inline, a
// form-2 blob not well-formed, and exactly `expected_count` lines.
[[nodiscard]] ObjResult<Lines> decode_lines(ByteView content, std::uint32_t expected_count, TextForm form);
// The same from a content the caller hands over: raw lines keep its bytes as their text, where
// they were copied (a long file's text held twice while its graph was gathered).
[[nodiscard]] ObjResult<Lines> decode_lines(Bytes&& content, std::uint32_t expected_count, TextForm form);
// Bytes holding a CBOR array of lines (forms 0 and 2), checked only for being non-empty.
[[nodiscard]] ObjResult<Lines> decode_text_blob_lines(ByteView bytes);

}  // namespace vek::objects
