// The one way a newly made change enters the store.
#include "core/ops/commit/commit.hpp"
#include "core/repo/repo.hpp"

namespace vek {

Result<Hash> commit::store_change(Repo& repo, const Change& change) {
  KeyId signer = repo.config.author_key.value_or(KeyId{});
  bool signing = repo.config.sign_changes && change.author == signer;
  // This build keeps no secret keys, so a configuration that asks for signatures cannot be
  // served: refuse before anything is stored rather than record an unsigned change.
  if (signing) return fail_msg(std::string(commit::kNoSigningKey));
  auto id = repo.store.put_change(change);
  if (!id) return std::unexpected(Error::from_store(std::move(id.error())));
  return *id;
}

}  // namespace vek
