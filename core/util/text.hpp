#pragma once
// Text helpers shared by the repository layer's small file formats.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::repo {

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view s);
// An unsigned decimal number that fits 64 bits, with an optional leading "+"; nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s);
// The environment variable, or none when unset or not valid UTF-8 (empty counts as set).
std::optional<std::string> env_utf8(const char* name);


}  // namespace vek::repo
