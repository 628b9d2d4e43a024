#pragma once
// Lowercase hex text of byte strings, and its strict parser.
#include <optional>
#include <string>
#include <string_view>

#include "core/util/bytes.hpp"

namespace vek::hex {

// 0 to 15 for a hex digit of either case, else -1.
int digit_value(char c);
inline bool is_digit(char c) { return digit_value(c) >= 0; }
// Every character a hex digit of either case; or only the lowercase digits this program writes.
bool is_hex(std::string_view text);
bool is_lower_hex(std::string_view text);

std::string encode(ByteView b);
// encode into `out`, which holds exactly twice b.size() characters: no allocation.
std::string_view encode_into(ByteView b, std::span<char> out);
// Pairs of 0-9a-fA-F; odd length or any other character gives none.
std::optional<Bytes> decode(std::string_view text);
// Fills exactly out.size() bytes from text of exactly twice that length.
bool decode_into(std::string_view text, std::span<std::uint8_t> out);
// decode_into taking only the lowercase digits this program writes, by table: it runs for every
// file a status looks at.
bool decode_lower_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace vek::hex
