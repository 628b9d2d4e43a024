/*
 * Passes signature questions on to the repository layer and tests whether the store has a
 * signature directory.
 */
#include "cli/change_signature.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/repo/repo.hpp"

namespace vek::cli {

Result<ui::SignatureStatus> change_signature(Repo& repo, const Hash& change) {
  return repo::change_signature_status(repo, change);
}

std::vector<Result<ui::SignatureStatus>> change_signatures(Repo& repo, std::span<const Hash> changes) {
  return repo::change_signature_statuses(repo, changes);
}

bool store_may_hold_signatures(const Repo& repo) {
  struct stat st;
  const fs::Path dir = repo.store.dir() / "sigs";
  // Only ENOENT means no; another failure, such as denied access, still answers true.
  return ::stat(dir.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace vek::cli
