#pragma once
// One path's line of a manifest, found by bisecting its entry lines: a reader that needs one
// file's entry reads a few blocks of a large manifest, not all of it.
#include <optional>
#include <string>
#include <string_view>

namespace vek::fs {
class ReadableFile;
}

namespace vek {

// The line of the manifest (its line feed included, when it has one) whose path field is
// `path`. A written manifest has its header lines first and then one entry line per path,
// sorted by path, which the search relies on. None when no line is found, when a neighbouring
// line names the same path, when a line met on the way has no fields, or when a read fails.
[[nodiscard]] std::optional<std::string> find_manifest_line(std::string_view text, std::string_view path);
// The same, the file read a block at a time as the search goes.
[[nodiscard]] std::optional<std::string> find_manifest_line(const fs::ReadableFile& file, std::string_view path);

}  // namespace vek
