#pragma once
// One path a new working-copy change touches, and how.
#include <cstdint>
#include <string>
#include <string_view>

namespace vek {

enum class PathChangeKind : std::uint8_t {
  Added = 0,
  Modified = 1,       // the content changed, or the kind
  Removed = 2,
  Renamed = 3,        // the new place of a renamed file; its content may have changed too
  ModeChanged = 4,    // only the executable bit changed
  ConflictEdited = 5, // a conflicted file edited but not resolved
  Resolved = 6,       // a conflicted text edited free of conflict markers
};

struct PathChange {
  std::string path;
  PathChangeKind kind = PathChangeKind::Added;
  bool operator==(const PathChange&) const = default;
};

namespace snapshot {
// The word messages use: "added", "mode changed", "conflict edited", ...
std::string_view word(PathChangeKind kind);
// The name documents and hook payloads use: "Added", "ModeChanged", ...
std::string_view name(PathChangeKind kind);
}  // namespace snapshot

}  // namespace vek
