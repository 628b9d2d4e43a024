#pragma once
// The server's lines on standard error. Parts of them come from clients (names, reasons), so
// control characters are escaped: a request cannot forge or hide log lines.
#include <string>
#include <string_view>

namespace vek::server {

// `text` with bytes below 0x20 and 0x7f written as "\xNN" and backslashes doubled.
std::string escape_for_log(std::string_view text);
// Writes "vek-server: " + line + "\n" as one write, so lines of concurrent requests never mix.
void log_line(std::string_view line);

}  // namespace vek::server
