// The one way a newly made change enters the store.
#include "core/ops/commit/commit.hpp"
#include "core/error/unreachable.hpp"
#include "core/objects/change_texts.hpp"
#include "core/repo/repo.hpp"

namespace vek {

Result<Hash> commit::store_change(Repo& repo, const Change& change, std::vector<TextRef>* texts) {
  KeyId signer = repo.config.author_key.value_or(KeyId{});
  bool signing = repo.config.sign_changes && change.author == signer;
  // The key is looked up before anything is stored: a configuration that asks for signatures
  // it cannot make refuses rather than record an unsigned change.
  if (signing) {
    auto key = repo.signing_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return fail_msg(std::string(commit::kNoSigningKey));
  }
  StoreResult<Hash> id = Hash{};
  if (texts == nullptr) {
    id = repo.store.put_change(change);
  } else {
    // As `put_change` stores it, with its bytes looked through once more while they are here:
    // reading a first commit's change back from the store would hold all of it again.
    std::optional<StoreError> slot;
    auto bytes = change.encode_storing_texts(store::store_sink(repo.store, slot), slot);
    if (!bytes) return std::unexpected(Error::from_store(std::move(bytes.error())));
    id = repo.store.put(ObjectKind::Change, *bytes);
    if (id) {
      auto refs = objects::insert_text_refs(*bytes, *id);
      // The encoder wrote these bytes: a change that does not read back is a fault of ours.
      if (!refs) VEK_UNREACHABLE("a change encoded into bytes whose inserts do not read back");
      *texts = std::move(*refs);
    }
  }
  if (!id) return std::unexpected(Error::from_store(std::move(id.error())));
  if (signing)
    if (auto sig = repo.sign_change(*id); !sig) return std::unexpected(std::move(sig.error()));
  return *id;
}

}  // namespace vek
