// The one way a newly made change enters the store.
#include "core/ops/commit/commit.hpp"
#include "core/repo/repo.hpp"

namespace vek {

Result<Hash> commit::store_change(Repo& repo, const Change& change) {
  KeyId signer = repo.config.author_key.value_or(KeyId{});
  bool signing = repo.config.sign_changes && change.author == signer;
  // The key is looked up before anything is stored: a configuration that asks for signatures
  // it cannot make refuses rather than record an unsigned change.
  if (signing) {
    auto key = repo.signing_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return fail_msg(std::string(commit::kNoSigningKey));
  }
  auto id = repo.store.put_change(change);
  if (!id) return std::unexpected(Error::from_store(std::move(id.error())));
  if (signing)
    if (auto sig = repo.sign_change(*id); !sig) return std::unexpected(std::move(sig.error()));
  return *id;
}

}  // namespace vek
