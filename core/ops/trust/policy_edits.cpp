// Editing the policy in force: each edit takes a draft (the next serial, a fresh expiry),
// changes it, signs it with the user's key and applies it once enough roots have signed.
// Every refusal comes before anything is written.
#include "core/ops/trust/policy_edits.hpp"

#include <algorithm>
#include <limits>

#include "core/objects/clock.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek::trust {

namespace {

std::uint64_t policy_expiry() { return objects::now_ms() + trust::kPolicyLifetimeMs; }

// The list must be in ascending order, or the search can miss a key that is there. The edits below
// keep it so: they add to existing lists through insert_sorted(), and erasing leaves the order
// alone.
bool has(const std::vector<KeyId>& sorted, const KeyId& key) {
  return std::binary_search(sorted.begin(), sorted.end(), key);
}

// A key already present is left alone, so granting or revoking twice gives no duplicate: b goes
// into {a, c} as {a, b, c}, and a second b changes nothing.
void insert_sorted(std::vector<KeyId>& sorted, const KeyId& key) {
  auto at = std::lower_bound(sorted.begin(), sorted.end(), key);
  if (at == sorted.end() || *at != key) sorted.insert(at, key);
}

// An identity already recorded for the key stays as it is; a repeated grant does not refresh its
// name or expiry.
void add_identity(Policy& p, const Identity& ident) {
  if (!p.identity_by_key(ident.key_id())) p.identities.push_back(ident);
}

}  // namespace

// The draft lives in memory only. An edit may change it freely and still refuse, because nothing
// is recorded until the draft is handed to sign_policy_edit().
Result<Policy> next_policy_draft(Repo& repo) {
  auto current = repo::current_policy(repo);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return fail_msg(std::string(trust::kNoPolicy));
  Policy draft = std::move((*current)->policy);
  // A serial at the top cannot grow: wrapping to 0 would make the draft older than every policy.
  if (draft.serial == std::numeric_limits<std::uint64_t>::max())
    return fail_msg("policy serial " + std::to_string(draft.serial) + " cannot be increased");
  // sign_policy_proposal() refuses a serial that is not above the governing one, so an edit of
  // serial 7 has to go out as 8.
  draft.serial += 1;
  draft.expires = policy_expiry();
  return draft;
}

// Works only while there is no policy; afterwards changes go through next_policy_draft(). The
// creator is looked up with identity(), so a key whose identity is only in the user's key
// directory will do.
Result<PolicyEditOutcome> init_policy(Repo& repo) {
  auto current = repo::current_policy(repo);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) return fail_msg("this repository already has a policy");
  auto key = repo::signing_key(repo);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return fail_msg(std::string(trust::kNoSecretKey));
  auto creator = identity(repo, (*key)->key);
  if (!creator) return std::unexpected(std::move(creator.error()));
  auto repo_id = repo.id();
  if (!repo_id) return std::unexpected(std::move(repo_id.error()));
  // A policy names the repository it governs; one made for the all-zero id of a repository no
  // push has bound yet would govern nothing once a push binds it.
  if (repo_id->is_zero())
    return fail_msg("this repository is unbound: its policy comes with the first push into it, which gives it its id");
  return sign_policy_edit(repo, Policy::initial(*repo_id, *creator, policy_expiry()), "vek policy init");
}

// Without a pattern the grant goes to the "*" rule.
Result<PolicyEditOutcome> policy_grant(Repo& repo, const Identity& ident, std::optional<std::string> pattern) {
  auto draft = next_policy_draft(repo);
  if (!draft) return std::unexpected(std::move(draft.error()));
  const KeyId key = ident.key_id();
  // Granting lifts an earlier revocation; otherwise the key would be in a rule and in the revoked
  // list at once.
  std::erase(draft->revoked, key);
  const std::string pat = pattern.value_or("*");
  auto rule = std::find_if(draft->rules.begin(), draft->rules.end(), [&](const PolicyRule& r) { return r.pattern == pat; });
  if (rule != draft->rules.end()) {
    insert_sorted(rule->keys, key);
  } else {
    draft->rules.push_back(PolicyRule{pat, {key}, 1, Require::Any, true});
  }
  add_identity(*draft, ident);
  return sign_policy_edit(repo, *draft, "vek policy grant " + key.to_hex_prefix(12));
}

// Takes the key out of the roots and out of each rule, then lists it as revoked. Its identity
// stays in the policy.
Result<PolicyEditOutcome> policy_revoke(Repo& repo, const KeyId& key) {
  auto draft = next_policy_draft(repo);
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (has(draft->roots, key)) {
    auto mine = repo::signing_key(repo);
    if (!mine) return std::unexpected(std::move(mine.error()));
    // Without a signing key there is nobody to compare with, so this refusal is passed over and
    // the edit goes on to the signing step.
    if (*mine && (*mine)->key == key)
      return fail_msg(
          "a root cannot revoke itself; have another root revoke it, or remove it with `vek policy root remove` "
          "first");
    std::erase(draft->roots, key);
    // Checked after the erase, on the draft, so the message can give the number left: two roots
    // with a threshold of 2 would leave 1, and the edit is refused with the policy in force
    // untouched.
    if (draft->roots.size() < draft->root_threshold)
      return fail_msg("revoking it would leave " + std::to_string(draft->roots.size()) + " root(s) for a threshold of " +
                      std::to_string(draft->root_threshold));
  }
  for (PolicyRule& r : draft->rules) std::erase(r.keys, key);
  // A rule that named only this key goes away with it; one that names others as well keeps them.
  std::erase_if(draft->rules, [](const PolicyRule& r) { return r.keys.empty(); });
  // Recorded even when the key was no root and in no rule, so a key can be revoked before it is
  // ever granted anything.
  insert_sorted(draft->revoked, key);
  return sign_policy_edit(repo, *draft, "vek policy revoke " + key.to_hex_prefix(12));
}

// The threshold stays as it was: a third root added to two with a threshold of 2 still leaves 2
// signatures required. Raising it takes policy_set_root_threshold().
Result<PolicyEditOutcome> policy_root_add(Repo& repo, const Identity& ident) {
  auto draft = next_policy_draft(repo);
  if (!draft) return std::unexpected(std::move(draft.error()));
  const KeyId key = ident.key_id();
  if (has(draft->roots, key)) return fail_msg(key.to_hex_prefix(12) + " is already a root");
  insert_sorted(draft->roots, key);
  // As with a grant, becoming a root lifts an earlier revocation.
  std::erase(draft->revoked, key);
  add_identity(*draft, ident);
  return sign_policy_edit(repo, *draft, "vek policy root add " + key.to_hex_prefix(12));
}

// Unlike policy_revoke(), this lets a root remove itself. The key is not marked revoked and keeps
// its place in any rules.
Result<PolicyEditOutcome> policy_root_remove(Repo& repo, const KeyId& key) {
  auto draft = next_policy_draft(repo);
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (!has(draft->roots, key)) return fail_msg(key.to_hex_prefix(12) + " is not a root");
  std::erase(draft->roots, key);
  // Also protects the last root: with one root and a threshold of 1, removal would leave 0 and is
  // refused.
  if (draft->roots.size() < draft->root_threshold)
    return fail_msg("removing it would leave " + std::to_string(draft->roots.size()) + " root(s) for a threshold of " +
                    std::to_string(draft->root_threshold));
  return sign_policy_edit(repo, *draft, "vek policy root remove " + key.to_hex_prefix(12));
}

Result<PolicyEditOutcome> policy_set_root_threshold(Repo& repo, std::uint64_t n) {
  // The record holds a u32: a larger count is refused, never cut down to a smaller one.
  if (n > std::numeric_limits<std::uint32_t>::max()) return fail_msg(std::to_string(n) + ": exceeds u32");
  auto draft = next_policy_draft(repo);
  if (!draft) return std::unexpected(std::move(draft.error()));
  // With three roots, 1 to 3 are accepted. Together with the checks made when a root is removed or
  // revoked, this keeps the threshold within reach of the roots that exist.
  if (n == 0 || n > draft->roots.size())
    return fail_msg("the threshold must be between 1 and the number of roots (" + std::to_string(draft->roots.size()) +
                    ")");
  draft->root_threshold = static_cast<std::uint32_t>(n);
  return sign_policy_edit(repo, *draft, "vek policy root threshold " + std::to_string(n));
}

// Adds the user's signature to those a proposal has already collected, then applies it if they
// suffice; `applied` in the outcome tells which happened.
Result<PolicyEditOutcome> sign_policy_proposal(Repo& repo, const SignedPolicy& proposal) {
  auto key = repo::signing_key(repo);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return fail_msg(std::string(trust::kNoSecretKey));
  auto current = repo::current_policy(repo);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return fail_msg("this repository has no policy; run `vek policy init` or fetch one");
  auto repo_id = repo.id();
  if (!repo_id) return std::unexpected(std::move(repo_id.error()));
  if (proposal.policy.repo != *repo_id) return fail_msg("the proposal is for a different repository");
  const Policy& governing = (*current)->policy;
  // An equal serial is refused too, so a proposal drafted from serial 5 as 6 is stale once another
  // edit numbered 6 is in force, and has to be drafted again.
  if (proposal.policy.serial <= governing.serial)
    return fail_msg("the proposal's serial " + std::to_string(proposal.policy.serial) +
                    " is not greater than the current " + std::to_string(governing.serial));
  const KeyId me = (*key)->key;
  // Membership is judged by the policy in force, not by the proposal, which could otherwise name
  // its own signers as roots.
  if (!has(governing.roots, me)) return fail_msg(std::string(trust::kNotRoot));
  SignedPolicy signed_policy = proposal;
  // Signing twice replaces the user's earlier signature instead of adding a second; those of other
  // roots stay.
  std::erase_if(signed_policy.signatures, [&](const Signature& s) { return s.key == me; });
  // The signature covers the policy's id, so the policy must go on unchanged: an edit here would
  // part it from the signatures already collected.
  signed_policy.signatures.push_back(identity::sign((*key)->secret, SigningDomain::Policy, me, proposal.policy.id()));
  return apply_policy_if_threshold_met(repo, signed_policy, governing, "vek policy sign");
}

// Needs no repository, only a file system and a path; a failed write reports that path.
Result<void> write_policy_proposal(const std::filesystem::path& path, const SignedPolicy& proposal,
                                  fs::FileSystem& fs) {
  if (auto w = store::write_atomic(path, ByteView(proposal.to_cbor()), store::kFileMode, fs); !w)
    return std::unexpected(Error::from_io(fs::with_context(w.error(), path.string())));
  return {};
}

}  // namespace vek::trust
