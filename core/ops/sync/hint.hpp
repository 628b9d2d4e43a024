#pragma once
// The one-line hint under a failed remote request, found by words in the message (status,
// certificate, refused connection, name lookup, time-out).
#include <optional>
#include <string>
#include <string_view>

namespace vek::sync {

[[nodiscard]] std::optional<std::string> error_hint(std::string_view message);

// The message with "\n  hint: {hint}" appended when a hint applies.
std::string with_hint(std::string message);

}  // namespace vek::sync
