#include "core/portable/bookmark_name.hpp"

#include "core/util/utf8.hpp"

namespace vek::portable {

bool is_valid_bookmark_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.front() == '-') return false;
  // Names are text: bytes that are not UTF-8 could not be stored in the view.
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t at = pos;
    char32_t c = utf8::next(name, pos);
    if (c == utf8::kReplacement && name.substr(at, pos - at) != "\xEF\xBF\xBD") return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  for (std::string_view bad : {"..", "//", "@{"})
    if (name.find(bad) != std::string_view::npos) return false;
  return name != "policy";
}

}  // namespace vek::portable
