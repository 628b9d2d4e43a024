/*
 * Copies manifest text line by line while dropping the written time, so that two texts differing
 * only in that time, or in plain against carriage-return line ends, come out equal.
 */
#include "core/repo/manifest_header.hpp"

namespace vek::manifest {

std::string format_header(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("# written=")) {
      out += line;
      out += '\n';
    }
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

}  // namespace vek::manifest
