#pragma once
// Wildcard matching of reference names against rule patterns: `*` matches any run of bytes
// (empty, or holding "/"); every other byte matches only itself. Patterns come from peers'
// policies, so matching takes time linear in pattern and name, whatever the pattern.
#include <string_view>

namespace vek::rewrite {

[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace vek::rewrite
