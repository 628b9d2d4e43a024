/*
 * Gives each kind of path change two fixed texts, a lowercase phrase and the enumerator's own
 * spelling; the views point at string literals and stay valid for the whole run.
 */
#include "core/ops/snapshot/path_change.hpp"

namespace vek::snapshot {

std::string_view word(PathChangeKind kind) {
  switch (kind) {
    case PathChangeKind::Added: return "added";
    case PathChangeKind::Modified: return "modified";
    case PathChangeKind::Removed: return "removed";
    case PathChangeKind::Renamed: return "renamed";
    case PathChangeKind::ModeChanged: return "mode changed";
    case PathChangeKind::ConflictEdited: return "conflict edited";
    case PathChangeKind::Resolved: return "resolved";
  }
  // Reached only by a value outside the listed kinds.
  return "";
}

// Differs from word() in more than case: ModeChanged is one word here, "mode changed" there.
std::string_view name(PathChangeKind kind) {
  switch (kind) {
    case PathChangeKind::Added: return "Added";
    case PathChangeKind::Modified: return "Modified";
    case PathChangeKind::Removed: return "Removed";
    case PathChangeKind::Renamed: return "Renamed";
    case PathChangeKind::ModeChanged: return "ModeChanged";
    case PathChangeKind::ConflictEdited: return "ConflictEdited";
    case PathChangeKind::Resolved: return "Resolved";
  }
  return "";
}

}  // namespace vek::snapshot
