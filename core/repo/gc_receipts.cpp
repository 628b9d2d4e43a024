// Keeping kept receipts alive through garbage collection: the receipts of a state stay while
// every head of that state does (or while the state object itself is not stored).
#include "core/attest/attestation.hpp"
#include "core/attest/receipt.hpp"
#include "core/identity/signature.hpp"
#include "core/objects/blob.hpp"
#include "core/repo/repo.hpp"

namespace vek {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// A missing object, a failed read and an undecodable body all come back as nullopt, so the caller
// cannot tell them apart and simply follows nothing further.
std::optional<Attestation> read_attestation(Store& store, const Hash& id) {
  auto body = store.get_typed(id, ObjectKind::Attest);
  if (!body) return std::nullopt;
  auto a = Attestation::from_cbor(*body);
  if (!a) return std::nullopt;
  return std::move(*a);
}

std::optional<Receipt> read_receipt(Store& store, const Hash& id) {
  auto body = store.get_typed(id, ObjectKind::Receipt);
  if (!body) return std::nullopt;
  auto r = Receipt::from_cbor(*body);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// Adds to the set that earlier marking filled. The changes must already be marked, because each
// state is judged by whether its heads are in that set; run earlier, it would pass over states
// whose heads had yet to be added.
Result<void> Repo::mark_receipt_objects(std::unordered_set<Hash>& reachable) {
  auto subjects = store.receipt_subjects();
  if (!subjects) return store_err(std::move(subjects.error()));
  for (const Hash& state : *subjects) {
    auto heads = store.get_state(state);
    if (heads) {
      // With heads A and B and only A marked, the state is passed over and this loop adds nothing
      // for it. An empty head list satisfies all_of, so such a state is kept.
      bool all = std::all_of(heads->begin(), heads->end(), [&](const Hash& h) { return reachable.contains(h); });
      if (!all) continue;
    } else if (heads.error().kind != StoreError::Kind::NotFound) {
      return store_err(std::move(heads.error()));
    }
    reachable.insert(state);
    auto list = store.read_index("receipts", state);
    if (!list) return store_err(std::move(list.error()));
    for (const Hash& att_id : *list) {
      reachable.insert(att_id);
      auto sigs = store.signatures<Signature>(att_id);
      if (!sigs) return store_err(std::move(sigs.error()));
      // Signing keys are marked before the attestation is decoded, so they stay even when its body
      // cannot be read.
      for (const Signature& s : *sigs) reachable.insert(s.key);
      auto att = read_attestation(store, att_id);
      if (!att) continue;
      const auto* body = att->as<ReceiptBody>();
      if (!body) continue;
      reachable.insert(body->receipt);
      auto receipt = read_receipt(store, body->receipt);
      if (!receipt) continue;
      for (const auto* hashes : {&receipt->inputs, &receipt->outputs}) {
        for (const Hash& h : *hashes) {
          // A hash already in the set is not read again; its chunks are left to whatever marked
          // it.
          if (!reachable.insert(h).second) continue;
          auto obj = store.read_object(h);
          if (!obj || obj->kind != ObjectKind::Blob) continue;
          auto blob = Blob::decode(obj->body);
          // An undecodable blob ends the marking with an error, since its chunks cannot be listed
          // and would otherwise go unmarked.
          if (!blob) return std::unexpected(Error::from_object(std::move(blob.error())));
          for (const Hash& c : blob->chunks) reachable.insert(c);
        }
      }
    }
  }
  return {};
}

}  // namespace vek
