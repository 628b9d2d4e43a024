#pragma once
// A scan's graph keys given path by path through a lookup: the plain form the scan's one-pass
// cursors are held to, and how a test gives a scan keys of its own.
#include <functional>
#include <optional>
#include <string_view>

#include "core/worktree/scan.hpp"

namespace vek::testing {

inline GraphKeyPass keys_by_path(std::function<std::optional<Hash>(std::string_view path)> lookup) {
  return [lookup = std::move(lookup)]() -> GraphKeyCursor {
    return [lookup](std::string_view path, const Hash& key) {
      const auto base = lookup(path);
      return base && *base == key;
    };
  };
}

}  // namespace vek::testing
