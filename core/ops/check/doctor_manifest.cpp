// doctor's look at the working copy's manifest: a cache that status and log read first, so a
// damaged one is worth a line even though the next snapshot puts it right.
#include "core/ops/check/doctor.hpp"
#include "core/repo/repo.hpp"
#include "core/worktree/manifest.hpp"

namespace vek::check {

void check_manifest(Repo& repo, std::vector<DoctorCheck>& out) {
  if (repo.bare) return;
  const auto path = repo.manifest_path();
  auto found = manifest::problem(repo.file_system(), path);
  if (!found) return;
  if (found->corrupt) {
    out.push_back({"repository", "the working-copy manifest " + path.string() + " is corrupt (" + found->text + ")",
                   "it is a cache: the next `vek status` rebuilds it from the working copy", DoctorHealth::Warning});
    return;
  }
  out.push_back({"repository", "the working-copy manifest cannot be read: " + found->text,
                 "delete " + path.string() + "; it is a cache, and the next `vek status` writes it anew",
                 DoctorHealth::Fail});
}

}  // namespace vek::check
