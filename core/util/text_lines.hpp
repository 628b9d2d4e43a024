#pragma once
// Walking a text line by line, the way every text file of the repository is read.
#include <string_view>

namespace vek::util {

// Calls `fn` with each line of `text`, without its "\n" and a "\r" before it; a last line
// without a line feed counts too, and a text ending in "\n" has no empty line after it.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
}

}  // namespace vek::util
