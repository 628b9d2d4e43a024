/*
 * Decodes and prints tree-entry modes, compares edits and names enum values for display. Edit
 * equality looks at the lines two edits yield rather than at how they hold them, so a packed edit
 * can equal one that keeps its lines directly.
 */
#include "core/objects/types.hpp"
#include "core/objects/packed_inserts.hpp"

#include <algorithm>

namespace vek {

std::string Mode::debug() const {
  return std::string("Mode { exec: ") + (exec ? "true" : "false") + ", opaque: " + (opaque ? "true" : "false") +
         " }";
}

// Bit 0 is exec and bit 1 is opaque, so 2 gives exec false and opaque true. Refusing 4 and above
// means no set bit is silently dropped: an accepted number comes back unchanged from bits().
objects::ObjResult<Mode> Mode::from_bits(std::uint64_t b) {
  if (b >= 4) return objects::schema_error("unknown mode bits " + std::to_string(b));
  return Mode{(b & 1) != 0, (b & 2) != 0};
}

bool Edit::operator==(const Edit& o) const {
  // The plain fields go first, so lines are fetched, and unpacked where needed, only when
  // everything else matches.
  if (tag != o.tag || node != o.node || after != o.after || before != o.before || atoms != o.atoms ||
      old_content != o.old_content || new_content != o.new_content || stored_text != o.stored_text)
    return false;
  // Packed lines compare as the lines they give back.
  const Lines mine = objects::insert_lines(*this), theirs = objects::insert_lines(o);
  if (mine.len() != theirs.len()) return false;
  for (std::size_t i = 0; i < mine.len(); ++i) {
    ByteView a = mine.line(i), b = theirs.line(i);
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
  }
  return true;
}

std::string_view debug_name(NodeKind k) {
  switch (k) {
    case NodeKind::File: return "File";
    case NodeKind::Dir: return "Dir";
    case NodeKind::Symlink: return "Symlink";
    case NodeKind::Subrepo: return "Subrepo";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string_view debug_name(ChangeKind k) {
  switch (k) {
    case ChangeKind::Normal: return "Normal";
    case ChangeKind::Resolution: return "Resolution";
    case ChangeKind::WorkingCopy: return "WorkingCopy";
  }
  return "";
}

}  // namespace vek
