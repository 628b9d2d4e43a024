// The texts of the commit road: refusals, the stored message and the operation description.
#include "core/ops/commit/commit.hpp"

#include "core/util/quote.hpp"
#include "core/util/utf8.hpp"

namespace vek::commit {

std::string markers_left(std::string_view path) { return std::string(path) + " still contains conflict markers"; }

std::string dependency_not_in_base(std::string_view hash_hex) {
  return "--depends-on " + std::string(hash_hex) + ": not in the working copy's base state";
}

// Decodes whole code points and remembers the byte offset just past the last non-space one, so
// only trailing whitespace is cut: " fix \n" becomes " fix". An empty or all-space message leaves
// keep at 0 and gives an empty string.
std::string stored_message(std::string_view message) {
  std::size_t keep = 0, pos = 0;
  while (pos < message.size()) {
    char32_t c = utf8::next(message, pos);
    if (!utf8::is_space(c)) keep = pos;
  }
  return std::string(message.substr(0, keep));
}

bool is_blank(std::string_view message) { return utf8::trim(message).empty(); }

// Quotes the message as passed in; trailing whitespace is not cut here as stored_message does.
std::string op_description(std::string_view message) { return "vek commit -m " + debug_quote(message); }

}  // namespace vek::commit
