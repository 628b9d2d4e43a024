#include "core/objects/types.hpp"

namespace vek {

std::string Mode::debug() const {
  return std::string("Mode { exec: ") + (exec ? "true" : "false") + ", opaque: " + (opaque ? "true" : "false") +
         " }";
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
