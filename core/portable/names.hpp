#pragma once
// Tracked paths that would break on stricter file systems: names that differ only in case,
// and names Windows cannot create. Paths are repository-relative, "/" between components.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/portable/fs_flags.hpp"

namespace vek::portable {

// One sentence per problem, naming the path or paths: case collisions first (when
// `case_insensitive`), then Windows names (when `windows_names`), in list order.
[[nodiscard]] std::vector<std::string> problems(const FileSystemFlags& flags, std::span<const std::string_view> paths);
[[nodiscard]] std::vector<std::string> problems(const FileSystemFlags& flags, std::span<const std::string> paths);

// The same over the keys of an ordered map of paths.
template <class V>
[[nodiscard]] std::vector<std::string> problems_owned(const FileSystemFlags& flags,
                                                      const std::map<std::string, V>& paths) {
  std::vector<std::string_view> keys;
  keys.reserve(paths.size());
  for (const auto& entry : paths) keys.emplace_back(entry.first);
  return problems(flags, std::span<const std::string_view>(keys));
}

// Pairs of paths or directory prefixes that are equal once lower-cased (full Unicode
// mapping): (the first spelling in bytewise order, the other). A directory is reported once,
// not once per file below it.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> case_collisions(std::span<const std::string_view> paths);
[[nodiscard]] std::vector<std::pair<std::string, std::string>> case_collisions(std::span<const std::string> paths);

// The message of the first Windows naming rule a component of `path` breaks, or none.
[[nodiscard]] std::optional<std::string_view> name_problem(std::string_view path);

// Full Unicode lower case of a UTF-8 text; a text that is not UTF-8 gets ASCII lower case.
[[nodiscard]] std::string lower_case(std::string_view text);

// True when the host after the first "://" is exactly localhost, 127.0.0.1 or [::1],
// followed by the end, ":" or "/". Case-sensitive; no "://" is false.
[[nodiscard]] bool is_loopback_url(std::string_view url);

}  // namespace vek::portable
