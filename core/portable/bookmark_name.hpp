#pragma once
#include <string_view>

namespace vek::portable {

// 1 to 255 bytes of UTF-8, not beginning with "-", without control characters (below U+0020
// and U+007F..U+009F), without "..", "//" or "@{", and not "policy" (a reference of its own).
bool is_valid_bookmark_name(std::string_view name);

}  // namespace vek::portable
