/*
 * Uses an empty marker file as the only memory of a notice: its presence means the notice was
 * given, and only a successful write makes the answer true.
 */
#include "core/repo/notices.hpp"

#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek::repo {

bool first_notice(Repo& repo, std::string_view notice) {
  fs::FileSystem& files = repo.file_system();
  const fs::Path dir = repo.repo_dir / "notices";
  const fs::Path marker = dir / std::string(notice);
  if (files.stat(marker)) return false;
  if (!files.is_directory(dir) && !files.create_dirs(dir, store::kDirMode)) return false;
  return store::write_atomic(marker, std::string_view{}, store::kFileMode, files).has_value();
}

}  // namespace vek::repo
