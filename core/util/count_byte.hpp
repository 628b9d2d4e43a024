#pragma once
// Counting one byte value in a text, as the line tables and manifest readers size their rows.
#include <cstddef>
#include <string_view>

namespace vek::util {

// How many bytes of `text` are `c`: sixteen bytes in a few instructions where a plain loop
// takes seven a byte (a manifest or a long file is counted before it is read line by line).
std::size_t count_byte(std::string_view text, char c);

}  // namespace vek::util
