/*
 * Parses and writes the small text that ties a secondary workspace to its repository. Unknown
 * lines are skipped and a repeated key takes its last line; format_pointer_file writes the two
 * lines that parse_pointer_file looks for.
 */
#include "core/repo/pointer_file.hpp"

#include "core/util/text.hpp"
#include "core/util/utf8.hpp"

namespace vek::workspace {

std::optional<PointerFile> parse_pointer_file(std::string_view text) {
  std::optional<std::string> vekdir;
  std::optional<WorkspaceId> id;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // One past the end stops the loop, whose test is <=; with text.size() alone it would never
    // finish.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 7) continue;
    if (line.starts_with("vekdir:")) {
      vekdir = std::string(repo::trim(line.substr(7)));
    } else if (line.size() >= 10 && line.starts_with("workspace:")) {
      // A bad id clears one read before, so a later broken line is never masked.
      id = WorkspaceId::from_hex(repo::trim(line.substr(10)));
    }
  }
  // An empty path after the prefix still counts as present; a missing line or a bad id gives
  // nothing.
  if (!vekdir || !id) return std::nullopt;
  return PointerFile{std::filesystem::path(*vekdir), *id};
}

std::string format_pointer_file(const std::filesystem::path& vekdir, const WorkspaceId& id) {
  return "vekdir: " + vekdir.string() + "\nworkspace: " + id.to_hex() + "\n";
}

std::string format_path_file(const std::filesystem::path& root) { return utf8::lossy(root.string()); }

}  // namespace vek::workspace
