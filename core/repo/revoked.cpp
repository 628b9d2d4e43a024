// Whether a key counts as revoked here: a marker `vek identity revoke` left, or the policy in
// force.
#include <algorithm>

#include "core/repo/repo.hpp"

namespace vek {

namespace stdfs = std::filesystem;

stdfs::path repo::revoked_marker(const stdfs::path& repo_dir, const KeyId& key) {
  return repo_dir / "revoked" / key.to_hex();
}

Result<bool> repo::is_key_revoked(Repo& repo, const KeyId& key) {
  const stdfs::path marker = repo::revoked_marker(repo.repo_dir, key);
  auto st = repo.file_system().stat(marker);
  if (st) return true;
  // Only a missing marker means not revoked here; an unreadable one must not pass as absent.
  if (!st.error().not_found())
    return std::unexpected(Error::from_io(fs::with_context(st.error(), marker.string())));
  auto policy = repo::current_policy(repo);
  if (!policy) return std::unexpected(std::move(policy.error()));
  if (!*policy) return false;
  const auto& revoked = (*policy)->policy.revoked;
  return std::binary_search(revoked.begin(), revoked.end(), key);
}

}  // namespace vek
