// The identities of the signers of bookmark and tag attestations, asked for on fetch and sent
// on push.
#include "core/ops/sync/signers.hpp"

#include "core/error/try.hpp"
#include "core/identity/identity.hpp"
#include "core/ops/sync/transport.hpp"
#include "core/repo/repo.hpp"

namespace vek::sync {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// Only the first signature counts throughout. Null stands for both a missing attestation and an
// unsigned one; otherwise the pointer reaches into `att`, which must outlive it.
const Signature* first_signature(const std::optional<SignedAttestation>& att) {
  if (!att || att->signatures.empty()) return nullptr;
  return &att->signatures.front();
}

}  // namespace

Result<void> SignerIdentities::before_check(const std::optional<SignedAttestation>& attestation) {
  const Signature* first = first_signature(attestation);
  // Nothing is asked when a request was already made, when there is no signer, when its key is
  // zero, or when the store already holds it.
  if (asked_ || !first || first->key.is_zero() || repo_.store.contains(first->key)) return {};
  // Set before the request, so a signer the remote failed to send is not asked for again at each
  // later ref.
  asked_ = true;
  // A set, so a signer of many bookmarks and tags is named once in the request.
  std::set<Hash> missing;
  auto note = [&](const std::optional<SignedAttestation>& att) {
    if (const Signature* s = first_signature(att); s && !s->key.is_zero() && !repo_.store.contains(s->key))
      missing.insert(s->key);
  };
  for (const RemoteRef& r : refs_.refs) note(r.attestation);
  for (const TagRef& t : refs_.tags) note(t.attestation);
  VEK_TRY(auto objects, transport_.objects(std::vector<Hash>(missing.begin(), missing.end())));
  return keep_identities(repo_, objects, missing);
}

// Unwanted or malformed objects are skipped without an error; only a failing store write stops the
// loop, and identities stored before it are not taken back.
Result<void> keep_identities(Repo& repo, const std::vector<BundleObject>& objects, const std::set<Hash>& wanted) {
  for (const BundleObject& o : objects) {
    if (o.kind != ObjectKind::Identity) continue;
    // The id is computed from the received bytes, so an object cannot pass for a wanted identity
    // it is not.
    const Hash id = hash::object_id(o.kind, o.body);
    if (!wanted.contains(id)) continue;
    // A KeyId names the canonical encoding: bytes that decode to another key are not this one.
    auto identity = Identity::from_cbor(o.body);
    if (!identity || identity->key_id() != id) continue;
    if (auto put = repo.store.put(ObjectKind::Identity, o.body); !put) return store_err(std::move(put.error()));
  }
  return {};
}

std::set<Hash> identities_held_by(const RefsReply& refs) {
  std::set<Hash> out;
  for (const RemoteRef& r : refs.refs)
    if (const Signature* s = first_signature(r.attestation)) out.insert(s->key);
  for (const TagRef& t : refs.tags)
    if (const Signature* s = first_signature(t.attestation)) out.insert(s->key);
  // Policy identities count as held even if they signed none of the refs shown.
  if (refs.policy)
    for (const Identity& id : refs.policy->policy.identities) out.insert(id.key_id());
  return out;
}

namespace {

// Null and unsigned attestations and zero keys are passed over. Several attestations by one signer
// give one key.
std::set<Hash> unheld_signers(const std::vector<const SignedAttestation*>& attests, const std::set<Hash>& held) {
  std::set<Hash> wanted;
  for (const SignedAttestation* a : attests)
    if (a && !a->signatures.empty() && !a->signatures.front().key.is_zero() && !held.contains(a->signatures.front().key))
      wanted.insert(a->signatures.front().key);
  return wanted;
}

}  // namespace

Result<std::vector<Hash>> signer_identities_to_send(Repo& repo, const std::vector<const SignedAttestation*>& attests,
                                                    const std::set<Hash>& held) {
  std::vector<Hash> out;
  for (const Hash& key : unheld_signers(attests, held)) {
    // A signer whose identity is not here is left out rather than failing the push.
    if (!repo.store.contains(key)) continue;
    auto obj = repo.store.read_object(key);
    if (!obj) return store_err(std::move(obj.error()));
    // The store can hold another kind of object under this key, so the kind is checked before it
    // is sent as an identity.
    if (obj->kind == ObjectKind::Identity) out.push_back(key);
  }
  return out;
}

Result<void> send_signer_identities(Repo& repo, Bundle& bundle, const std::vector<const SignedAttestation*>& attests,
                                    const std::set<Hash>& held) {
  std::set<Hash> wanted = unheld_signers(attests, held);
  if (wanted.empty()) return {};
  // Identities already in the bundle are struck out first: with A and B wanted and A in the
  // bundle, only B is appended. The loop also ends before the appends below, which may reallocate
  // bundle.objects.
  for (const BundleObject& o : bundle.objects)
    if (o.kind == ObjectKind::Identity) wanted.erase(hash::object_id(o.kind, o.body));
  for (const Hash& key : wanted) {
    if (!repo.store.contains(key)) continue;
    auto obj = repo.store.read_object(key);
    if (!obj) return store_err(std::move(obj.error()));
    if (obj->kind == ObjectKind::Identity) bundle.objects.push_back(BundleObject{obj->kind, std::move(obj->body)});
  }
  return {};
}

}  // namespace vek::sync
