#pragma once
// Rewriting the header of a working-copy manifest.
#include <string>
#include <string_view>

namespace vek::manifest {

// Every line of `text` except those beginning "# written=", each ended by a plain line feed.
// Lines end at a line feed, or at a carriage return and a line feed; a last line without
// either is kept too.
[[nodiscard]] std::string format_header(std::string_view text);

}  // namespace vek::manifest
