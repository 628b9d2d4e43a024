/*
 * Renders configuration entries as text in memory, passing keys and values through one helper so
 * that neither can break its line.
 */
#include "core/repo/config_format.hpp"

#include <string_view>

namespace vek::config {

namespace {

void append_on_one_line(std::string& out, std::string_view text) {
  // Replaced one for one, so a CR LF pair becomes two blanks.
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
}

}  // namespace

std::string format(const std::map<std::string, std::string>& entries) {
  std::string out;
  for (const auto& [key, value] : entries) {
    append_on_one_line(out, key);
    out += " = \"";
    append_on_one_line(out, value);
    out += "\"\n";
  }
  return out;
}

}  // namespace vek::config
