// One listing of a side-file kind's fan-out directories, in place of one open per object.
#include "core/repo/side_file_ids.hpp"

namespace vek::repo {

SideFileIds SideFileIds::list(fs::FileSystem& files, const fs::Path& root) {
  SideFileIds out;
  auto top = files.list_dir(root);
  if (!top) {
    out.complete_ = top.error().not_found();
    return out;
  }
  for (const fs::DirEntry& fan : *top) {
    // Anything else where a fan-out directory would be makes the reads fail in their own way.
    if (!fan.is_dir || fan.name.size() != 2) return out;
    auto names = files.list_dir(root / fan.name);
    if (!names) return out;
    // Every name that reads as an object's hash counts, whatever it is (a directory there
    // fails the read, which must still be tried).
    for (const fs::DirEntry& e : *names)
      if (auto id = Hash::from_hex(fan.name + e.name)) out.ids_.insert(*id);
  }
  out.complete_ = true;
  return out;
}

}  // namespace vek::repo
