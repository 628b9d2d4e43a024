#include "core/objects/types.hpp"

#include <algorithm>

namespace vek {

std::string Mode::debug() const {
  return std::string("Mode { exec: ") + (exec ? "true" : "false") + ", opaque: " + (opaque ? "true" : "false") +
         " }";
}

objects::ObjResult<Mode> Mode::from_bits(std::uint64_t b) {
  if (b >= 4) return objects::schema_error("unknown mode bits " + std::to_string(b));
  return Mode{(b & 1) != 0, (b & 2) != 0};
}

bool Edit::operator==(const Edit& o) const {
  if (tag != o.tag || node != o.node || after != o.after || before != o.before || atoms != o.atoms ||
      old_content != o.old_content || new_content != o.new_content || stored_text != o.stored_text ||
      lines.len() != o.lines.len())
    return false;
  for (std::size_t i = 0; i < lines.len(); ++i) {
    ByteView a = lines.line(i), b = o.lines.line(i);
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
