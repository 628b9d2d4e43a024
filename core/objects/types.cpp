#include "core/objects/types.hpp"

namespace vek {

std::string Mode::debug() const {
  return std::string("Mode { exec: ") + (exec ? "true" : "false") + ", opaque: " + (opaque ? "true" : "false") +
         " }";
}

objects::ObjResult<Mode> Mode::from_bits(std::uint64_t b) {
  if (b >= 4) return objects::schema_error("unknown mode bits " + std::to_string(b));
  return Mode{(b & 1) != 0, (b & 2) != 0};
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
