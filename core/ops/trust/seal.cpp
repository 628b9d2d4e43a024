// Signing the user's changes: a signature on one change, a seal over several, and the changes
// of the current bookmark that the user has yet to sign.
#include "core/ops/trust/seal.hpp"

#include <algorithm>

#include "core/attest/attestation.hpp"
#include "core/protocol/signed.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"

namespace vek::trust {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

}  // namespace

// Signs with the user's own key and stores the signature beside the change; the caller gets the
// same signature that was stored.
Result<Signature> sign_change(Repo& repo, const Hash& change) {
  auto key = repo::signing_key(repo);
  if (!key) return std::unexpected(std::move(key.error()));
  // Two different outcomes: `!key` is a lookup that failed, `!*key` a lookup that worked and found
  // no key. The first test has to come first, since a failed result holds no value to look into.
  if (!*key) return fail_msg(std::string(trust::kNoSecretKey));
  Signature sig = identity::sign((*key)->secret, SigningDomain::Change, (*key)->key, change);
  if (auto added = repo.store.add_signature(change, sig); !added) return store_err(std::move(added.error()));
  return sig;
}

Result<Hash> seal_changes(Repo& repo, const std::vector<Hash>& changes) {
  if (changes.empty()) return fail_msg("nothing to seal");
  // Counts the list as given, repeats included, because duplicates only go when the seal is built:
  // kMaxHashes different hashes plus one repeat are refused.
  if (changes.size() > SealBody::kMaxHashes)
    return fail_msg("a seal covers at most " + std::to_string(SealBody::kMaxHashes) + " changes");
  // Every hash is looked up before anything is signed, so one unknown change means no seal at all.
  for (const Hash& h : changes)
    if (!repo.store.contains(h)) return fail_msg("unknown change " + h.to_hex_prefix(12));
  auto repo_id = repo.id();
  if (!repo_id) return std::unexpected(std::move(repo_id.error()));
  // new_seal sorts and removes duplicates.
  Attestation seal = Attestation::new_seal(*repo_id, changes);
  auto signed_seal = repo::sign_attestation(repo, seal);
  if (!signed_seal) return std::unexpected(std::move(signed_seal.error()));
  return seal.id();
}

Result<std::vector<Hash>> unsealed_changes(Repo& repo) {
  auto key = repo::signing_key(repo);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return fail_msg(std::string(trust::kNoIdentity));
  const KeyId me = (*key)->key;
  auto heads = repo.current_bookmark_state();
  if (!heads) return std::unexpected(std::move(heads.error()));
  auto state = repo::load_state(repo, *heads);
  if (!state) return std::unexpected(std::move(state.error()));
  std::vector<Hash> out;
  for (const auto& [hash, meta] : state->changes) {
    // Changes by other authors are skipped, but one whose author is all zero is kept and listed as
    // the user's to sign.
    if (meta->author != me && !meta->author.is_zero()) continue;
    auto status = repo::change_signature_status(repo, hash);
    if (!status) return std::unexpected(std::move(status.error()));
    // Only SignatureValid takes a change off the list; whatever else the status holds leaves it
    // in.
    if (!std::holds_alternative<SignatureValid>(*status)) out.push_back(hash);
  }
  // Ordered by hash, so the same state gives the same list; the order says nothing about history.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vek::trust
