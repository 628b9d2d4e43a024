/*
 * Screens a subrepo path as text alone, without touching the disk; trailing slashes go first, so
 * "/" becomes empty and is refused.
 */
#include "core/ops/submodule/path_check.hpp"

#include <string>

#include "core/ops/submodule/submodule.hpp"

namespace vek::submodule {

bool has_control(std::string_view text) {
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string_view trim_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

Result<void> check_subrepo_path(std::string_view given) {
  const std::string_view path = trim_slashes(given);
  bool ok = !path.empty() && path.front() != '/' && !has_control(path);
  // For "a/.." the parts are "a", then ".." from offset 2, which fails.
  for (std::size_t start = 0; ok && start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") ok = false;
    start = end + 1;
  }
  if (!ok) return fail_msg(std::string(path) + " is not a valid subrepo path");
  return {};
}

}  // namespace vek::submodule
