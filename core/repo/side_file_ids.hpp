#pragma once
// Which objects may have a side file of one kind (a signature list, a seal list), from one
// listing of that kind's fan-out directories: marking asks for every change, and an object
// without one otherwise costs a failed open each.
#include <unordered_set>

#include "core/fs/fs.hpp"
#include "core/hash/hash.hpp"

namespace vek::repo {

class SideFileIds {
 public:
  // Lists `root` (`<root>/<2 hex>/<62 hex>`). A root that does not exist holds no file; any
  // other failure, or an entry that is not a fan-out directory, leaves every object possible,
  // so that reading the file itself reports what is wrong there.
  static SideFileIds list(fs::FileSystem& files, const fs::Path& root);

  // False only when the listing showed that the object has no such file.
  [[nodiscard]] bool may_exist(const Hash& id) const { return !complete_ || ids_.contains(id); }

 private:
  bool complete_ = false;
  std::unordered_set<Hash> ids_;
};

}  // namespace vek::repo
