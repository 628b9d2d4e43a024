// Taking in a bundle another repository sent. Everything a peer controls is checked before the
// batch that holds the bundle is committed, so a refused bundle leaves nothing in the store; of
// the signatures that come along only those that verify are kept.
#include <algorithm>
#include <set>

#include "core/error/try.hpp"
#include "core/protocol/bundle.hpp"
#include "core/repo/received.hpp"
#include "core/repo/repo.hpp"

namespace vek {

namespace {

constexpr std::string_view kSeals = "seals";

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

bool may_travel(ObjectKind k) {
  return k == ObjectKind::Chunk || k == ObjectKind::Blob || k == ObjectKind::Checkpoint ||
         k == ObjectKind::Identity || k == ObjectKind::State;
}

// A received change with what it is checked and stored by.
struct Incoming {
  Hash id;
  Change header;  // a stored change's decoded record; a record-form change's record
  const std::vector<Signature>* signatures = nullptr;
};

// Adds a received signature unless the signed object already holds one by the same key: a
// signature that verifies is never replaced by another, and only verifying ones are stored.
Result<void> keep_signature(Store& store, const Hash& id, const Signature& sig) {
  auto held = store.signatures<Signature>(id);
  if (!held) return store_err(std::move(held.error()));
  if (std::any_of(held->begin(), held->end(), [&](const Signature& s) { return s.key == sig.key; })) return {};
  if (auto added = store.add_signature(id, sig); !added) return store_err(std::move(added.error()));
  return {};
}

bool attestation_signature_verifies(Store& store, const Signature& sig, const Hash& att_id) {
  auto signer = store.get_identity(sig.key);
  return signer && signer->verify(sig, SigningDomain::Attest, att_id).has_value();
}

}  // namespace

std::vector<Hash> Repo::known_heads(const View& view) {
  std::set<Hash> out;
  auto add_state = [&](const Hash& state) {
    if (auto heads = store.get_state(state)) out.insert(heads->begin(), heads->end());
  };
  for (const auto& [name, state] : view.bookmarks) add_state(state);
  for (const auto& [remote, bookmarks] : view.remotes)
    for (const auto& [name, state] : bookmarks) add_state(state);
  for (const auto& [ws, change] : view.workspaces) out.insert(change);
  return {out.begin(), out.end()};
}

Result<std::vector<Hash>> Repo::fetch_bundle_for(Bundle bundle, bool verify_signatures) {
  return receive_bundle(std::move(bundle), verify_signatures, false);
}

Result<std::vector<Hash>> Repo::receive_bundle(Bundle bundle, bool verify_signatures, bool allow_missing_deps) {
  // One batch for the whole bundle, dropped when a check refuses it (when this call owns it).
  const bool owns_batch = store.batch_depth() == 0;
  auto scope = store.begin_batch();
  auto staged = stage_bundle(std::move(bundle), verify_signatures, allow_missing_deps);
  if (!staged) {
    if (owns_batch) store.discard_batch();
    return std::unexpected(std::move(staged.error()));
  }
  // ---- accepted: the objects first, then the side files that name them
  if (auto done = scope.finish(); !done) return store_err(std::move(done.error()));
  VEK_CHECK(keep_received(staged->keep));
  return std::move(staged->changes);
}

Result<void> Repo::keep_received(const ReceivedSignatures& keep) {
  for (const auto& [id, sigs] : keep.signatures)
    for (const Signature& sig : sigs) VEK_CHECK(keep_signature(store, id, sig));
  for (const auto& [change, seals] : keep.seals)
    for (const Hash& seal : seals)
      if (auto listed = store.add_to_index(kSeals, change, seal); !listed) return store_err(std::move(listed.error()));
  return {};
}

Result<StagedBundle> Repo::stage_bundle(Bundle bundle, bool verify_signatures, bool allow_missing_deps) {
  // ---- checks on the bundle alone, before anything is stored
  for (const BundleObject& o : bundle.objects)
    if (!may_travel(o.kind)) return fail_msg("bundle may not carry " + std::string(kind_name(o.kind)) + " objects");
  std::set<Hash> sent_objects;
  for (const BundleObject& o : bundle.objects) sent_objects.insert(hash::object_id(o.kind, o.body));

  std::vector<Incoming> incoming;
  incoming.reserve(bundle.stored_changes.size() + bundle.changes.size());
  std::vector<std::vector<Hash>> text_blobs;  // per stored change
  for (const StoredChange& sc : bundle.stored_changes) {
    const Hash id = hash::object_id(ObjectKind::Change, sc.bytes);
    auto streamed = Change::decode_streamed(sc.bytes, id);
    if (!streamed) return std::unexpected(Error::from_object(std::move(streamed.error())));
    std::vector<Hash> texts;
    for (const TextRef& t : streamed->texts)
      if (t.kind == TextRef::Kind::Blob) texts.push_back(t.hash);
    text_blobs.push_back(std::move(texts));
    incoming.push_back(Incoming{id, std::move(streamed->change), &sc.signatures});
  }
  const bool named = bundle.change_hashes.size() == bundle.changes.size();
  for (std::size_t i = 0; i < bundle.changes.size(); ++i) {
    const Change& c = bundle.changes[i].change;
    const Hash computed = hash::object_id(ObjectKind::Change, c.encode());
    const Hash id = named ? bundle.change_hashes[i] : computed;
    if (computed != id) return fail_msg("change " + id.to_hex_prefix(12) + " is not the change the bundle names");
    incoming.push_back(Incoming{id, c, &bundle.changes[i].signatures});
  }
  if (!allow_missing_deps) {
    std::set<Hash> in_bundle;
    for (const Incoming& c : incoming) in_bundle.insert(c.id);
    const std::vector<Hash> boundary = shallow_boundary();
    for (const Incoming& c : incoming)
      for (const Hash& d : c.header.deps)
        if (!in_bundle.contains(d) && !std::binary_search(boundary.begin(), boundary.end(), d) && !store.contains(d))
          return fail_msg("change " + c.id.to_hex_prefix(12) + " depends on " + d.to_hex_prefix(12) +
                          ", which is neither stored nor in the bundle");
  }
  for (std::size_t i = 0; i < text_blobs.size(); ++i)
    for (const Hash& t : text_blobs[i])
      if (!sent_objects.contains(t) && !store.contains(t))
        return fail_msg("change " + incoming[i].id.to_hex_prefix(12) + " came without its text blob " +
                        t.to_hex_prefix(12));

  // ---- storing, into the caller's batch, which the caller drops when a check refuses the bundle
  auto scope = store.begin_batch();
  auto refuse = [](Error e) -> std::unexpected<Error> { return std::unexpected(std::move(e)); };
  std::vector<std::pair<ObjectKind, ByteView>> plain;
  plain.reserve(bundle.objects.size());
  for (const BundleObject& o : bundle.objects) plain.emplace_back(o.kind, o.body);
  if (auto put = store.put_batched(plain); !put) return refuse(Error::from_store(std::move(put.error())));
  std::vector<Hash> seal_ids;
  for (const SignedAttestation& a : bundle.attests) {
    auto put = store.put(ObjectKind::Attest, a.attestation.to_cbor());
    if (!put) return refuse(Error::from_store(std::move(put.error())));
    seal_ids.push_back(*put);
  }
  for (std::size_t i = 0; i < bundle.stored_changes.size(); ++i)
    if (auto put = store.put(ObjectKind::Change, bundle.stored_changes[i].bytes); !put)
      return refuse(Error::from_store(std::move(put.error())));
  for (const ChangeEntry& e : bundle.changes)
    if (auto put = store.put_change(e.change); !put) return refuse(Error::from_store(std::move(put.error())));

  // Which received signatures verify, now that the identities the bundle carried are readable.
  std::vector<std::vector<const Signature*>> good(incoming.size());
  for (std::size_t i = 0; i < incoming.size(); ++i)
    for (const Signature& sig : *incoming[i].signatures)
      if (repo::verify_change_signature(*this, incoming[i].header, sig, SigningDomain::Change, incoming[i].id))
        good[i].push_back(&sig);
  std::vector<std::vector<const Signature*>> good_seal(bundle.attests.size());
  for (std::size_t k = 0; k < bundle.attests.size(); ++k)
    for (const Signature& sig : bundle.attests[k].signatures)
      if (attestation_signature_verifies(store, sig, seal_ids[k])) good_seal[k].push_back(&sig);

  if (verify_signatures) {
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      if (!good[i].empty()) continue;
      bool sealed = false;
      for (std::size_t k = 0; k < bundle.attests.size() && !sealed; ++k) {
        const auto* body = bundle.attests[k].attestation.as<SealBody>();
        if (!body || !std::binary_search(body->hashes.begin(), body->hashes.end(), incoming[i].id)) continue;
        for (const Signature* sig : good_seal[k])
          if (repo::verify_change_signature(*this, incoming[i].header, *sig, SigningDomain::Attest, seal_ids[k]))
            sealed = true;
      }
      if (sealed) continue;
      // What this repository already held for the change may authenticate it.
      auto status = repo::change_signature_status(*this, incoming[i].id);
      if (!status) return refuse(std::move(status.error()));
      if (!std::holds_alternative<SignatureValid>(*status))
        return refuse(Error::msg("change " + incoming[i].id.to_hex_prefix(12) + " is not authenticated by its author"));
    }
  }

  // ---- accepted: what is to be written beside the objects once the caller commits them
  if (auto done = scope.finish(); !done) return store_err(std::move(done.error()));
  StagedBundle out;
  for (std::size_t k = 0; k < bundle.attests.size(); ++k) {
    for (const Signature* sig : good_seal[k]) out.keep.signatures[seal_ids[k]].push_back(*sig);
    if (const auto* seal = bundle.attests[k].attestation.as<SealBody>(); seal && !good_seal[k].empty())
      for (const Hash& change : seal->hashes) {
        auto& listed = out.keep.seals[change];
        if (std::find(listed.begin(), listed.end(), seal_ids[k]) == listed.end()) listed.push_back(seal_ids[k]);
      }
  }
  out.changes.reserve(incoming.size());
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    for (const Signature* sig : good[i]) out.keep.signatures[incoming[i].id].push_back(*sig);
    out.changes.push_back(incoming[i].id);
  }
  return out;
}

}  // namespace vek
