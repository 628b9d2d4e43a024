// Reissuing the user's identity as a successor (renew, delegate, rotate) and revoking keys.
#include "core/ops/trust/succession.hpp"

#include <algorithm>

#include "core/attest/attestation.hpp"
#include "core/objects/clock.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek::trust {

namespace {

namespace stdfs = std::filesystem;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// Stores the attestation and signs it with the given key beside it; its id.
Result<Hash> store_signed(Store& store, const Attestation& att, const SecretKey& key) {
  // The attestation goes in first because the signature is made over the id that put returns. If
  // adding the signature fails, the stored attestation is not taken back.
  auto id = store.put(ObjectKind::Attest, att.to_cbor());
  if (!id) return store_err(std::move(id.error()));
  Signature sig = identity::sign(key.secret, SigningDomain::Attest, key.key, *id);
  if (auto added = store.add_signature(*id, sig); !added) return store_err(std::move(added.error()));
  return *id;
}

}  // namespace

// Keeps the secret and the delegates and takes `expires` as given, so passing none does not carry
// the old expiry over.
Result<SuccessorOutcome> renew_identity(Repo& repo, std::optional<std::uint64_t> expires) {
  auto key = repo::signing_key(repo);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return fail_msg(std::string(trust::kNoSecretKey));
  auto current = identity(repo, (*key)->key);
  if (!current) return std::unexpected(std::move(current.error()));
  Identity next = Identity::successor(*current, current->delegates, expires, objects::now_ms());
  return publish_successor_identity(repo, next, (*key)->secret, "vek identity renew");
}

Result<SuccessorOutcome> add_delegate(Repo& repo, const Identity& delegate) {
  auto key = repo::signing_key(repo);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return fail_msg(std::string(trust::kNoSecretKey));
  // Both checks below need the delegate's key id, which storing its identity yields. A delegate
  // refused afterwards therefore stays in the store.
  auto delegate_key = repo.store.put_identity(delegate);
  if (!delegate_key) return store_err(std::move(delegate_key.error()));
  if (*delegate_key == (*key)->key) return fail_msg("an identity cannot delegate to itself");
  auto current = identity(repo, (*key)->key);
  if (!current) return std::unexpected(std::move(current.error()));
  const std::string short_key = delegate_key->to_hex_prefix(12);
  // The binary search relies on the identity keeping its delegates sorted.
  if (std::binary_search(current->delegates.begin(), current->delegates.end(), *delegate_key))
    return fail_msg(short_key + " is already a delegate");
  std::vector<KeyId> delegates = current->delegates;
  delegates.push_back(*delegate_key);
  // The current expiry is passed on: a change of delegates does not extend the identity's life.
  Identity next = Identity::successor(*current, std::move(delegates), current->expires, objects::now_ms());
  return publish_successor_identity(repo, next, (*key)->secret, "vek identity delegate add " + short_key);
}

Result<SuccessorOutcome> remove_delegate(Repo& repo, const KeyId& delegate) {
  auto key = repo::signing_key(repo);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return fail_msg(std::string(trust::kNoSecretKey));
  auto current = identity(repo, (*key)->key);
  if (!current) return std::unexpected(std::move(current.error()));
  const std::string short_key = delegate.to_hex_prefix(12);
  std::vector<KeyId> delegates = current->delegates;
  // std::erase returns how many entries it removed; zero means the key was no delegate, and
  // nothing has been published by then.
  if (std::erase(delegates, delegate) == 0) return fail_msg(short_key + " is not a delegate");
  Identity next = Identity::successor(*current, std::move(delegates), current->expires, objects::now_ms());
  return publish_successor_identity(repo, next, (*key)->secret, "vek identity delegate remove " + short_key);
}

// Unlike renewing or editing delegates, this makes a new secret. The identity is built from fresh
// seeds instead of through Identity::successor, so the expiry, the link to the old key and the
// delegates are copied by hand.
Result<SuccessorOutcome> rotate_identity(Repo& repo) {
  auto key = repo::signing_key(repo);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return fail_msg(std::string(trust::kNoSecretKey));
  auto current = identity(repo, (*key)->key);
  if (!current) return std::unexpected(std::move(current.error()));
  const Secret fresh = Secret::generate();
  Identity next = Identity::from_seeds(fresh, current->name, current->email, objects::now_ms());
  next.expires = current->expires;  // the same instant: rotating is not renewing
  // Without this link publish_successor_identity refuses the identity.
  next.previous = (*key)->key;
  next.delegates = current->delegates;
  return publish_successor_identity(repo, next, fresh, "vek identity rotate");
}

// The shared last stage of renew, delegate and rotate. It checks first, then saves the new key
// pair, signs the rotate attestation with the old key, edits the policy if that names the old key,
// and switches the author last. A step that fails leaves the earlier ones in place, with the
// author setting not yet touched. `description` is used for the policy edit alone.
Result<SuccessorOutcome> publish_successor_identity(Repo& repo, const Identity& successor, const Secret& secret,
                                                          std::string_view description) {
  auto key = repo::signing_key(repo);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return fail_msg(std::string(trust::kNoSecretKey));
  // Has to be the key being replaced, so callers must not change the author setting before they
  // publish.
  const SecretKey& old = **key;
  if (!successor.previous || *successor.previous != old.key)
    return fail_msg("the successor identity must name the current key as previous");
  auto repo_id = repo.id();
  if (!repo_id) return std::unexpected(std::move(repo_id.error()));
  auto policy = repo::current_policy(repo);
  if (!policy) return std::unexpected(std::move(policy.error()));
  // False when there is no policy. A policy can name the key without having it as a root, which is
  // why the roots are searched separately below.
  const bool policy_follows = *policy && (*policy)->policy.names_key(old.key);
  // The policy step can only succeed when the old key is a root of the policy in force; refuse
  // before the successor's files and the rotate attestation exist.
  if (policy_follows) {
    const auto& roots = (*policy)->policy.roots;
    if (!std::binary_search(roots.begin(), roots.end(), old.key)) return fail_msg(std::string(trust::kNotRoot));
  }

  // Saved before the attestation is built, because the rotate body carries the key id this
  // returns.
  auto new_key = save_key_pair(repo, successor, secret);
  if (!new_key) return std::unexpected(std::move(new_key.error()));
  Attestation rotate;
  rotate.body = RotateBody{*new_key};
  rotate.repo = *repo_id;
  rotate.hlc = Hlc{objects::now_ms(), 0};
  if (auto signed_rotate = store_signed(repo.store, rotate, old); !signed_rotate)
    return std::unexpected(std::move(signed_rotate.error()));

  SuccessorOutcome out{successor, old.key, *new_key, std::nullopt};
  if (policy_follows) {
    auto draft = next_policy_draft(repo);
    if (!draft) return std::unexpected(std::move(draft.error()));
    draft->replace_key(old.key, successor);
    // The old key must stand first: add_root_signature checks only the first signer against the
    // roots of the policy in force, and the new key is not in that policy yet.
    std::vector<PolicySigner> signers{{old.key, old.secret}, {*new_key, secret}};
    // Success does not mean the new policy is in force. With too few root signatures the outcome
    // holds the signed draft and false, and the author below still moves to the new key.
    auto edited = add_root_signature(repo, *draft, signers, description);
    if (!edited) return std::unexpected(std::move(edited.error()));
    out.policy = std::move(*edited);
  }
  // The author is written where it was set: if the repository's own configuration has an
  // `author.key`, changing only the user's would leave that entry naming the old key.
  const AuthorPlace place =
      repo.config.repo_entries.contains("author.key") ? AuthorPlace::Repository : AuthorPlace::User;
  if (auto ok = set_author(repo, successor, *new_key, place); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Returns an empty optional when the policy does not name the key and so needs no edit, otherwise
// the outcome of that edit. The attestation and the marker are written in both cases.
Result<std::optional<PolicyEditOutcome>> revoke_key(Repo& repo, const KeyId& key, std::string_view reason) {
  using Outcome = std::optional<PolicyEditOutcome>;
  auto mine = repo::signing_key(repo);
  if (!mine) return std::unexpected(std::move(mine.error()));
  if (!*mine) return fail_msg(std::string(trust::kNoSecretKey));
  const SecretKey& me = **mine;
  auto policy = repo::current_policy(repo);
  if (!policy) return std::unexpected(std::move(policy.error()));
  const bool is_root = *policy && std::binary_search((*policy)->policy.roots.begin(),
                                                     (*policy)->policy.roots.end(), me.key);
  // A root may revoke any key, everyone else only their own; without a policy nobody is a root.
  if (!is_root && key != me.key) return fail_msg("only the key's holder or a policy root can revoke it");
  const bool in_policy = *policy && (*policy)->policy.names_key(key);
  // What the policy step would refuse is refused before the marker exists: a marker written
  // for a refused revocation would revoke the key here all the same.
  if (in_policy) {
    if (!is_root) return fail_msg(std::string(trust::kNotRoot));
    if (key == me.key)
      return fail_msg(
          "a root cannot revoke itself; have another root revoke it, or remove it with `vek policy root remove` "
          "first");
    const Policy& p = (*policy)->policy;
    // The roots left must still reach the threshold. With 3 roots and a threshold of 3, 2 < 3
    // refuses; with a threshold of 2, 2 < 2 is false and it goes on. The key was just found among
    // the roots, so the size is at least 1 and the subtraction cannot wrap.
    if (std::binary_search(p.roots.begin(), p.roots.end(), key) && p.roots.size() - 1 < p.root_threshold)
      return fail_msg("revoking it would leave " + std::to_string(p.roots.size() - 1) + " root(s) for a threshold of " +
                      std::to_string(p.root_threshold));
  }

  auto repo_id = repo.id();
  if (!repo_id) return std::unexpected(std::move(repo_id.error()));
  Attestation revoke;
  revoke.body = RevokeBody{key, std::string(reason)};
  revoke.repo = *repo_id;
  revoke.hlc = Hlc{objects::now_ms(), 0};
  // Signed with the caller's key, which is the revoked key itself when its holder revokes it.
  auto att_id = store_signed(repo.store, revoke, me);
  if (!att_id) return std::unexpected(std::move(att_id.error()));
  if (auto made = repo.file_system().create_dirs(repo.repo_dir / "revoked", store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  // The marker's text is the attestation's id in hex, so it is written only after that attestation
  // and its signature are stored.
  if (auto w = store::write_atomic(repo::revoked_marker(repo.repo_dir, key), std::string_view(att_id->to_hex()),
                                   store::kFileMode, repo.file_system());
      !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  if (!in_policy) return Outcome{};
  // Runs last: if it fails, the error is returned while the attestation and the marker stay.
  auto edited = policy_revoke(repo, key);
  if (!edited) return std::unexpected(std::move(edited.error()));
  return Outcome{std::move(*edited)};
}

}  // namespace vek::trust
