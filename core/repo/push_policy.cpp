// The policy checks of a received bookmark update: the first matching rule governs the
// bookmark, and the first refusal is the answer.
#include "core/repo/push_policy.hpp"

#include <algorithm>

#include "core/attest/glob.hpp"
#include "core/attest/policy.hpp"
#include "core/repo/load.hpp"
#include "core/repo/received.hpp"
#include "core/repo/repo.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"

namespace vek::repo {

namespace {

// Rules are tried in the order the policy lists them, so a narrow pattern has to stand before a
// wider one that also matches. The pointer refers into `policy.rules` and is good only while that
// vector is unchanged.
const PolicyRule* governing_rule(const Policy& policy, std::string_view bookmark) {
  for (const PolicyRule& r : policy.rules)
    if (rewrite::glob_match(r.pattern, bookmark)) return &r;
  return nullptr;
}

}  // namespace

std::optional<std::string> check_change_against_policy(Repo& repo, const Hash& change, const Policy& policy,
                                                       std::string_view bookmark, const ReceivedSignatures& pending) {
  const std::string name(bookmark);
  const std::string short_change = change.to_hex_prefix(12);
  const PolicyRule* rule = governing_rule(policy, bookmark);
  if (!rule) return "no policy rule matches " + name;
  auto status = repo::change_signature_status(repo, change, pending);
  if (!status) return status.error().to_string();
  if (std::holds_alternative<SignatureUnsigned>(*status)) return "change " + short_change + " is not signed or sealed";
  if (const auto* bad = std::get_if<SignatureInvalid>(&*status)) return "change " + short_change + ": " + bad->reason;
  // `std::get` throws on a status of another alternative, so the unsigned and invalid cases have
  // to return before this point.
  const auto& valid = std::get<SignatureValid>(*status);
  // The search needs `policy.revoked` sorted. It runs before the rule's keys are looked at, so a
  // revoked signer is refused even when the rule lists its key.
  if (std::binary_search(policy.revoked.begin(), policy.revoked.end(), valid.key))
    return "change " + short_change + " is signed by revoked key " + valid.key.to_hex_prefix(12);
  auto header = repo.store.get_change_header(change);
  if (!header) return header.error().to_string();
  // A change whose header names no author, shown by a zero id, is treated as authored by its
  // signer.
  const KeyId author = header->author.is_zero() ? valid.key : header->author;
  // One key of the rule is enough, if it precedes either the signer or the author according to
  // `key_precedes`.
  const bool allowed = std::any_of(rule->keys.begin(), rule->keys.end(), [&](const KeyId& r) {
    return policy.key_precedes(r, valid.key) || policy.key_precedes(r, author);
  });
  if (!allowed)
    return "change " + short_change + " is signed by " + valid.key.to_hex_prefix(12) + ", which may not update " + name;
  // A rule whose `require` is neither `Signed` nor `Sealed` accepts both forms.
  if (rule->require == Require::Signed && valid.sealed)
    return name + " requires individually signed changes; " + short_change + " is only sealed";
  if (rule->require == Require::Sealed && !valid.sealed)
    return name + " requires sealed changes; " + short_change + " is individually signed";
  return std::nullopt;
}

// Only the changes that `new_heads` bring beyond `old_heads` are judged, one by one, and the first
// refusal ends the check. The conflict test comes last because it has to load and materialize a
// whole state.
std::optional<std::string> check_push_against_policy(Repo& repo, const std::vector<Hash>& old_heads,
                                                     const std::vector<Hash>& new_heads, const Policy& policy,
                                                     std::string_view bookmark, const ReceivedSignatures& pending) {
  auto brought = repo.missing_changes(new_heads, old_heads);
  if (!brought) return brought.error().to_string();
  // Nothing new comes in: nothing of this update is the pusher's to answer for.
  if (brought->empty()) return std::nullopt;
  for (const Hash& change : *brought)
    if (auto refused = check_change_against_policy(repo, change, policy, bookmark, pending)) return refused;
  const PolicyRule* rule = governing_rule(policy, bookmark);
  // At least one change passed the loop, which needs a matching rule, so in practice this line
  // turns on `allow_conflicts`.
  if (!rule || rule->allow_conflicts) return std::nullopt;
  auto state = load_state(repo, new_heads, LoadOptions{.history_only = false});
  if (!state) return state.error().to_string();
  // The state of all new heads together is tested, not each change, so a conflict that one change
  // introduces and a later one in the same update resolves is no reason to refuse.
  if (State::has_conflicts(state->materialize())) return std::string(bookmark) + " does not allow conflicted states";
  return std::nullopt;
}

}  // namespace vek::repo
