/*
 * Writes prefixed lines to standard error, escaping the text first so that the newline log_line
 * adds is the only one in its output.
 */
#include "server/log.hpp"

#include <unistd.h>

#include <cstdio>

namespace vek::server {

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      // Room for a backslash, x, two hex digits and the closing zero.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

void log_line(std::string_view line) {
  std::string all = "vek-server: " + escape_for_log(line) + "\n";
  std::string_view rest = all;
  // A write may take only part of the line; the loop sends the rest.
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) return;  // nowhere to log to: the reply already told the client
    rest.remove_prefix(std::size_t(n));
  }
}

}  // namespace vek::server
