// Signed receipts a repository keeps: each filed under the state its run was on, listed per
// state and checked again whenever it is loaded.
#include "core/ops/trust/kept_receipts.hpp"

#include <algorithm>

#include "core/objects/state_object.hpp"
#include "core/repo/repo.hpp"

namespace vek::trust {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

constexpr std::string_view kReceipts = "receipts";

// The id the state object of these heads has, stored or not.
Hash state_hash_of(std::vector<Hash> heads) {
  // The id must not depend on how the caller lists the heads: {b, a, a} and {a, b} have to reach
  // the same index entry.
  hash::sort_unique_in_place(heads);
  return hash::object_id(ObjectKind::State, StateObject::encode(heads));
}

// Whether the signature verifies against the signer's stored identity.
bool verifies(Store& store, const Signature& sig, const Hash& digest) {
  // A signer whose identity cannot be read from the store counts as not verifying; the caller sees
  // no separate error for it.
  auto signer = store.get_identity(sig.key);
  return signer && signer->verify(sig, SigningDomain::Attest, digest).has_value();
}

}  // namespace

// The receipt's own check and the repository check come before the first write. The index entry is
// written last, so a failure on the way can leave stored objects behind, but returns before this
// call has listed them. The id returned is the one load_kept_receipt() takes.
Result<Hash> keep_receipt(Repo& repo, const SignedReceipt& receipt) {
  if (auto ok = receipt.verify(); !ok) return fail_msg("receipt does not verify: " + ok.error().to_string());
  auto repo_id = repo.id();
  if (!repo_id) return std::unexpected(std::move(repo_id.error()));
  if (receipt.attestation.repo != *repo_id) return fail_msg("that receipt is for another repository");
  // verify() has checked that the attestation states this receipt.
  const auto* body = receipt.attestation.as<ReceiptBody>();
  if (!body) return fail_msg("receipt does not verify: " + ReceiptCheckError::not_receipt().to_string());
  // Has to precede the signature loop: verifies() looks signers up in the store, and without this
  // a runner seen for the first time would have its signature skipped.
  if (auto put = repo.store.put_identity(receipt.runner); !put) return store_err(std::move(put.error()));
  if (auto put = repo.store.put(ObjectKind::Receipt, receipt.receipt.to_cbor()); !put) return store_err(std::move(put.error()));
  auto att_id = repo.store.put(ObjectKind::Attest, receipt.attestation.to_cbor());
  if (!att_id) return store_err(std::move(att_id.error()));
  // Only signatures that verify are kept, and none replaces a kept one that verifies: a
  // forged signature under a known key must not push out the real one.
  auto kept = repo.store.signatures<Signature>(*att_id);
  if (!kept) return store_err(std::move(kept.error()));
  for (const Signature& sig : receipt.signatures) {
    if (!verifies(repo.store, sig, *att_id)) continue;
    auto same = std::find_if(kept->begin(), kept->end(), [&](const Signature& s) { return s.key == sig.key; });
    if (same != kept->end() && verifies(repo.store, *same, *att_id)) continue;
    if (auto added = repo.store.add_signature(*att_id, sig); !added) return store_err(std::move(added.error()));
    // Keeps the local list in step with the store, so that a second signature by the same key
    // within this receipt is compared with the one just added.
    if (same != kept->end()) *same = sig;
    else kept->push_back(sig);
  }
  if (auto listed = repo.store.add_to_index(kReceipts, body->state, *att_id); !listed)
    return store_err(std::move(listed.error()));
  return *att_id;
}

// A receipt that loads but no longer verifies is still returned, with the reason in `problem`. A
// record that cannot be read, an attestation of another kind or an empty signature list is an
// error instead.
Result<KeptReceipt> load_kept_receipt(Repo& repo, const Hash& attestation_id) {
  const std::string short_id = attestation_id.to_hex_prefix(12);
  auto att = repo.store.get_record<Attestation>(attestation_id, ObjectKind::Attest);
  if (!att) return store_err(std::move(att.error()));
  const auto* body = att->as<ReceiptBody>();
  if (!body) return fail_msg("#" + short_id + " is not a receipt");
  auto receipt = repo.store.get_record<Receipt>(body->receipt, ObjectKind::Receipt);
  if (!receipt) return store_err(std::move(receipt.error()));
  auto sigs = repo.store.signatures<Signature>(attestation_id);
  if (!sigs) return store_err(std::move(sigs.error()));
  if (sigs->empty()) return fail_msg("receipt #" + short_id + " has no signature");
  // The first stored signature decides who the runner is, for the identity and for the revocation
  // check. The key is copied because the signatures are moved away before that last check needs
  // it.
  const KeyId runner_key = sigs->front().key;
  auto runner = repo.store.get_identity(runner_key);
  if (!runner) return store_err(std::move(runner.error()));
  KeptReceipt out{SignedReceipt{std::move(*receipt), std::move(*att), std::move(*sigs), std::move(*runner)},
                  std::nullopt, attestation_id, false};
  if (auto ok = out.signed_receipt.verify(); !ok) out.problem = ok.error().to_string();
  auto revoked = repo::is_key_revoked(repo, runner_key);
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  // Kept apart from `problem`: a receipt can verify and still come from a revoked key, and callers
  // have to look at both.
  out.revoked = *revoked;
  return out;
}

// One receipt that fails to load fails the whole listing, while one that merely fails verification
// stays in it. A state without receipts gives an empty list if the index read succeeds with none.
Result<std::vector<KeptReceipt>> receipts_for_state(Repo& repo, const std::vector<Hash>& heads) {
  auto list = repo.store.read_index(kReceipts, state_hash_of(heads));
  if (!list) return store_err(std::move(list.error()));
  std::vector<KeptReceipt> out;
  out.reserve(list->size());
  for (const Hash& att_id : *list) {
    auto kept = load_kept_receipt(repo, att_id);
    if (!kept) return std::unexpected(std::move(kept.error()));
    out.push_back(std::move(*kept));
  }
  // Lowest `hlc` first; receipts with equal values keep the order the index gave them.
  std::stable_sort(out.begin(), out.end(), [](const KeptReceipt& a, const KeptReceipt& b) {
    return a.signed_receipt.attestation.hlc < b.signed_receipt.attestation.hlc;
  });
  return out;
}

}  // namespace vek::trust
