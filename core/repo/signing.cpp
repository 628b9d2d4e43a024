// Signing attestations with the user's key, and the verdict on a change: its own signatures
// first, then the seals that list it.
#include <algorithm>
#include <map>
#include <mutex>

#include "core/attest/attestation.hpp"
#include "core/error/try.hpp"
#include "core/identity/prepared_identity.hpp"
#include "core/repo/load.hpp"
#include "core/repo/received.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/tags.hpp"
#include "core/state/state.hpp"
#include "core/timings/timings.hpp"
#include "core/util/parallel.hpp"

namespace vek {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

constexpr std::string_view kSeals = "seals";

// Identities read from a store, prepared for checking: a log checks the same few signers over
// and over, and preparing a key costs about as much as the check itself. An identity never
// changes under its key id, so an entry stays true for as long as the store holds it; entries
// are per store, since another repository need not hold the same identities.
std::shared_ptr<const PreparedIdentity> stored_identity(Store& store, const KeyId& key) {
  static std::mutex mu;
  static std::map<std::pair<std::string, KeyId>, std::shared_ptr<const PreparedIdentity>> cache;
  constexpr std::size_t kMaxEntries = 4096;
  std::pair<std::string, KeyId> slot{store.dir().string(), key};
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(slot); it != cache.end()) return it->second;
  }
  auto read = store.get_identity(key);
  if (!read) return nullptr;
  auto prepared = std::make_shared<const PreparedIdentity>(PreparedIdentity::of(std::move(*read)));
  std::lock_guard lock(mu);
  if (cache.size() >= kMaxEntries) cache.clear();
  cache.emplace(std::move(slot), prepared);
  return prepared;
}

}  // namespace

Result<SignedAttestation> repo::sign_attestation(Repo& repo, const Attestation& attestation) {
  auto key = repo::signing_key(repo);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return fail_msg(std::string(trust::kNoSecretKey));
  auto id = repo.store.put(ObjectKind::Attest, attestation.to_cbor());
  if (!id) return store_err(std::move(id.error()));
  Signature sig = identity::sign((*key)->secret, SigningDomain::Attest, (*key)->key, *id);
  if (auto added = repo.store.add_signature(*id, sig); !added) return store_err(std::move(added.error()));
  if (const auto* seal = attestation.as<SealBody>())
    for (const Hash& change : seal->hashes)
      if (auto listed = repo.store.add_to_index(kSeals, change, *id); !listed)
        return store_err(std::move(listed.error()));
  return SignedAttestation{attestation, {std::move(sig)}};
}

namespace {

// The signer's identity, or why the signature does not authenticate the change; `signer_of`
// gives a key's prepared identity from the store, or none.
template <class SignerOf>
std::expected<Identity, std::string> verify_signature(const SignerOf& signer_of, const Change& header,
                                                      const Signature& sig, SigningDomain domain, const Hash& digest) {
  const std::string key = sig.key.to_hex_prefix(12);
  // Only the store counts: a signer known to this user alone proves nothing to anyone else.
  auto signer = signer_of(sig.key);
  if (!signer) return std::unexpected("unknown key " + key);
  if (!header.author.is_zero() && header.author != sig.key) {
    auto author = signer_of(header.author);
    const auto& delegates = author ? author->identity.delegates : std::vector<KeyId>{};
    if (!std::binary_search(delegates.begin(), delegates.end(), sig.key))
      return std::unexpected("key " + key + " is neither the author nor a delegate");
  }
  // The change's own time counts, so a seal made after the expiry still vouches for it.
  if (signer->identity.expires && header.hlc.wall_ms > *signer->identity.expires)
    return std::unexpected("key " + key + " had expired when the change was made");
  if (auto ok = signer->verify(sig, domain, digest); !ok) return std::unexpected(std::string(to_string(ok.error())));
  return signer->identity;
}

}  // namespace

std::expected<Identity, std::string> repo::verify_change_signature(Repo& repo, const Change& header,
                                                                   const Signature& sig, SigningDomain domain,
                                                                   const Hash& digest) {
  return verify_signature([&](const KeyId& key) { return stored_identity(repo.store, key); }, header, sig, domain,
                          digest);
}

namespace {

// The first of `sigs` over `signed_id` that authenticates the change, with its signer's
// revocation; none when none does, the last failure's text then in `reason`.
Result<std::optional<SignatureValid>> first_valid_signer(Repo& repo, const Change& header,
                                                          const std::vector<Signature>& sigs, SigningDomain domain,
                                                          const Hash& signed_id, bool sealed, std::string& reason) {
  for (const Signature& sig : sigs) {
    auto signer = repo::verify_change_signature(repo, header, sig, domain, signed_id);
    if (!signer) {
      reason = std::move(signer.error());
      continue;
    }
    auto revoked = repo::is_key_revoked(repo, sig.key);
    if (!revoked) return std::unexpected(std::move(revoked.error()));
    return std::optional<SignatureValid>(SignatureValid{signer->name, signer->email, sig.key, sealed, *revoked});
  }
  return std::optional<SignatureValid>{};
}

}  // namespace

Result<SignatureStatus> repo::check_change_signatures(Repo& repo, const Hash& change) {
  auto sigs = repo.store.signatures<Signature>(change);
  if (!sigs) return store_err(std::move(sigs.error()));
  if (sigs->empty()) return SignatureStatus{SignatureUnsigned{}};
  auto header = repo.store.get_change_header(change);
  if (!header) return store_err(std::move(header.error()));
  std::string reason;
  VEK_TRY(auto valid, first_valid_signer(repo, *header, *sigs, SigningDomain::Change, change, false, reason));
  if (valid) return SignatureStatus{std::move(*valid)};
  return SignatureStatus{SignatureInvalid{std::move(reason)}};
}

Result<SignatureStatus> repo::change_signature_status(Repo& repo, const Hash& change) {
  auto own = repo::check_change_signatures(repo, change);
  if (!own) return own;
  if (std::holds_alternative<SignatureValid>(*own)) return own;
  std::optional<std::string> reason;
  if (auto* bad = std::get_if<SignatureInvalid>(&*own)) reason = std::move(bad->reason);

  auto seals = repo.store.read_index(kSeals, change);
  if (!seals) return store_err(std::move(seals.error()));
  if (!seals->empty()) {
    auto header = repo.store.get_change_header(change);
    if (!header) return store_err(std::move(header.error()));
    for (const Hash& seal_id : *seals) {
      auto seal = repo.store.get_record<Attestation>(seal_id, ObjectKind::Attest);
      if (!seal) return store_err(std::move(seal.error()));
      const auto* body = seal->as<SealBody>();
      if (!body || !std::binary_search(body->hashes.begin(), body->hashes.end(), change)) continue;
      auto sigs = repo.store.signatures<Signature>(seal_id);
      if (!sigs) return store_err(std::move(sigs.error()));
      // The author, delegate and expiry rules are the change's, not the seal's.
      std::string failed;
      VEK_TRY(auto valid, first_valid_signer(repo, *header, *sigs, SigningDomain::Attest, seal_id, true, failed));
      if (valid) return SignatureStatus{std::move(*valid)};
      if (!failed.empty()) reason = std::move(failed);
    }
  }
  if (reason) return SignatureStatus{SignatureInvalid{std::move(*reason)}};
  return SignatureStatus{SignatureUnsigned{}};
}

std::vector<Result<SignatureStatus>> repo::change_signature_statuses(Repo& repo, std::span<const Hash> changes) {
  auto phase = timings::start("signatures: read");
  const std::size_t n = changes.size();
  // The signature files, read on the pool: reading them leaves the store as it was.
  std::vector<std::optional<StoreResult<std::vector<Signature>>>> sigs(n);
  util::parallel_for(std::size_t{0}, n,
                     [&](std::size_t i) { sigs[i].emplace(repo.store.signatures<Signature>(changes[i])); });
  timings::finish(phase);
  auto reading = timings::start("signatures: headers");
  // The headers and the signers' identities, read here: a store read may reload the store's
  // packs, which no other thread may see happen.
  std::vector<std::optional<StoreResult<Change>>> headers(n);
  std::map<KeyId, std::shared_ptr<const PreparedIdentity>> signers;
  auto prepare = [&](const KeyId& key) {
    if (!signers.contains(key)) signers.emplace(key, stored_identity(repo.store, key));
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!*sigs[i] || (*sigs[i])->empty()) continue;
    headers[i].emplace(repo.store.get_change_header(changes[i]));
    if (!*headers[i]) continue;
    for (const Signature& sig : **sigs[i]) {
      prepare(sig.key);
      if (!(*headers[i])->author.is_zero() && (*headers[i])->author != sig.key) prepare((*headers[i])->author);
    }
  }
  timings::finish(reading);
  auto checking = timings::start("signatures: verify");
  // The checks themselves on the pool, each change's signatures in order up to the first that
  // authenticates it; the seals that list a change are looked for only when none does.
  struct Checked {
    std::optional<Identity> signer;
    KeyId key{};
    std::string reason;
    std::optional<StoreResult<std::vector<Hash>>> seals;
  };
  std::vector<Checked> checked(n);
  auto signer_of = [&](const KeyId& key) { return signers.at(key); };
  util::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    if (!*sigs[i]) return;
    if (headers[i]) {
      if (!*headers[i]) return;
      for (const Signature& sig : **sigs[i]) {
        auto signer = verify_signature(signer_of, **headers[i], sig, SigningDomain::Change, changes[i]);
        if (!signer) {
          checked[i].reason = std::move(signer.error());
          continue;
        }
        checked[i].signer = std::move(*signer);
        checked[i].key = sig.key;
        return;
      }
    }
    checked[i].seals.emplace(repo.store.read_index(kSeals, changes[i]));
  });
  timings::finish(checking);
  // The verdicts in order, as change_signature_status gives them.
  std::map<KeyId, bool> revoked_keys;
  std::vector<Result<SignatureStatus>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto verdict = [&]() -> Result<SignatureStatus> {
      if (!*sigs[i]) return store_err(std::move(sigs[i]->error()));
      Checked& c = checked[i];
      std::optional<std::string> reason;
      if (!(*sigs[i])->empty()) {
        if (!*headers[i]) return store_err(std::move(headers[i]->error()));
        if (c.signer) {
          auto known = revoked_keys.find(c.key);
          if (known == revoked_keys.end()) {
            auto revoked = repo::is_key_revoked(repo, c.key);
            if (!revoked) return std::unexpected(std::move(revoked.error()));
            known = revoked_keys.emplace(c.key, *revoked).first;
          }
          return SignatureStatus{SignatureValid{c.signer->name, c.signer->email, c.key, false, known->second}};
        }
        reason = std::move(c.reason);
      }
      if (!*c.seals) return store_err(std::move(c.seals->error()));
      // A seal vouches for few changes: those take the one-by-one way.
      if (!(*c.seals)->empty()) return repo::change_signature_status(repo, changes[i]);
      if (reason) return SignatureStatus{SignatureInvalid{std::move(*reason)}};
      return SignatureStatus{SignatureUnsigned{}};
    };
    out.push_back(verdict());
  }
  return out;
}

Result<SignatureStatus> repo::change_signature_status(Repo& repo, const Hash& change,
                                                      const ReceivedSignatures& pending) {
  // The held signatures first; a pending one counts only where its key holds none, as it
  // would be written.
  auto with_pending = [&](const Hash& id) -> Result<std::vector<Signature>> {
    auto held = repo.store.signatures<Signature>(id);
    if (!held) return store_err(std::move(held.error()));
    if (auto it = pending.signatures.find(id); it != pending.signatures.end())
      for (const Signature& sig : it->second)
        if (std::none_of(held->begin(), held->end(), [&](const Signature& s) { return s.key == sig.key; }))
          held->push_back(sig);
    return std::move(*held);
  };
  VEK_TRY(auto sigs, with_pending(change));
  auto seals = repo.store.read_index(kSeals, change);
  if (!seals) return store_err(std::move(seals.error()));
  if (auto it = pending.seals.find(change); it != pending.seals.end())
    for (const Hash& seal : it->second)
      if (std::find(seals->begin(), seals->end(), seal) == seals->end()) seals->push_back(seal);
  if (sigs.empty() && seals->empty()) return SignatureStatus{SignatureUnsigned{}};
  auto header = repo.store.get_change_header(change);
  if (!header) return store_err(std::move(header.error()));
  std::optional<std::string> reason;
  if (!sigs.empty()) {
    std::string failed;
    VEK_TRY(auto valid, first_valid_signer(repo, *header, sigs, SigningDomain::Change, change, false, failed));
    if (valid) return SignatureStatus{std::move(*valid)};
    reason = std::move(failed);
  }
  for (const Hash& seal_id : *seals) {
    auto seal = repo.store.get_record<Attestation>(seal_id, ObjectKind::Attest);
    if (!seal) return store_err(std::move(seal.error()));
    const auto* body = seal->as<SealBody>();
    if (!body || !std::binary_search(body->hashes.begin(), body->hashes.end(), change)) continue;
    VEK_TRY(auto seal_sigs, with_pending(seal_id));
    std::string failed;
    VEK_TRY(auto valid, first_valid_signer(repo, *header, seal_sigs, SigningDomain::Attest, seal_id, true, failed));
    if (valid) return SignatureStatus{std::move(*valid)};
    if (!failed.empty()) reason = std::move(failed);
  }
  if (reason) return SignatureStatus{SignatureInvalid{std::move(*reason)}};
  return SignatureStatus{SignatureUnsigned{}};
}

}  // namespace vek
