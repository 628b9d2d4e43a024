// Applying a received push. The policy comes first and stands on its own; the bundle's objects
// go into one store batch, every update and tag is decided against it, and only when none is
// refused is the batch committed, the signatures and attestations written and one operation
// recorded. A refused push leaves the store and the view as they were.
#include "core/repo/apply_push.hpp"

#include <map>

#include "core/attest/attestation.hpp"
#include "core/error/try.hpp"
#include "core/repo/push_policy.hpp"
#include "core/repo/received.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/tags.hpp"
#include "core/util/quote.hpp"

namespace vek::repo {

namespace {

std::string store_text(StoreError e) { return Error::from_store(std::move(e)).to_string(); }

// What deciding the updates of one push carries from one update to the next.
struct Deciding {
  Repo& repo;
  View& view;  // as the earlier updates of the push left it
  Hash empty;  // the state with no heads
  const Policy* policy;
  const ReceivedSignatures& pending;
  std::map<std::string, std::uint64_t> serials;  // attestation serials accepted earlier in this push
};

// The signer's right to act on the bookmark under the policy in force.
std::optional<std::string> rights(Deciding& d, const RefUpdate& u, bool deletion) {
  if (!u.attestation)
    return deletion ? "deleting " + u.name + " requires a signed reference attestation under this repository's policy"
                    : u.name + " requires a signed reference attestation under this repository's policy";
  if (u.attestation->signatures.empty()) return std::string("attestation carries no signature");
  const KeyId& signer = u.attestation->signatures.front().key;
  const std::string act = deletion ? "delete " : "update ";
  // Said apart: a revoked key looks like any other refused one, and its holder should know.
  if (d.policy->revokes(signer))
    return "key " + signer.to_hex_prefix(12) + " is revoked by this repository's policy and may not " + act + u.name;
  if (!d.policy->authorizes(signer, u.name) && !d.repo.key_may_update(*d.policy, signer, u.name))
    return "key " + signer.to_hex_prefix(12) + " may not " + act + u.name + " under this repository's policy";
  return std::nullopt;
}

// The attestation's own checks; its serial must pass the bookmark's last one, or the one an
// earlier update of this push set.
std::optional<std::string> check_attestation(Deciding& d, const RefUpdate& u) {
  if (!u.attestation) return std::nullopt;
  std::optional<std::uint64_t> last;
  if (auto it = d.serials.find(u.name); it != d.serials.end()) {
    last = it->second;
  } else {
    auto held = d.repo.ref_attestation(u.name);
    if (!held) return "reading the last attestation of " + u.name + ": " + held.error().to_string();
    if (*held)
      if (const auto* body = (*held)->attestation.as<RefBody>()) last = body->serial;
  }
  auto checked = d.repo.check_ref_attestation(*u.attestation, u.name, u.old_state, u.new_state, last, false);
  if (!checked) return std::move(checked.error());
  d.serials[u.name] = *checked;
  return std::nullopt;
}

std::optional<std::string> decide_deletion(Deciding& d, const RefUpdate& u) {
  auto it = d.view.bookmarks.find(u.name);
  if (it == d.view.bookmarks.end()) return "no bookmark " + u.name + " to delete";
  if (it->second != u.old_state) return std::string("stale: the remote bookmark has moved; pull first");
  if (!d.repo.bare && u.name == d.repo.config.bookmark)
    return u.name + " is this repository's default bookmark (checked out there) and cannot be deleted";
  if (d.policy)
    if (auto refused = rights(d, u, true)) return refused;
  if (auto refused = check_attestation(d, u)) return refused;
  d.view.bookmarks.erase(u.name);
  return std::nullopt;
}

std::optional<std::string> decide_move(Deciding& d, const RefUpdate& u, std::vector<Hash>& new_heads) {
  auto it = d.view.bookmarks.find(u.name);
  const Hash current = it == d.view.bookmarks.end() ? d.empty : it->second;
  if (current != u.old_state) return std::string("stale: the remote bookmark has moved; pull first");
  auto heads = d.repo.store.get_state(u.new_state);
  if (!heads) return std::string("new state object is missing");
  for (const Hash& h : *heads)
    if (!d.repo.store.contains(h)) return "head " + h.to_hex_prefix(12) + " is missing";
  std::vector<Hash> old_heads;
  if (!u.force || d.policy) {
    auto read = d.repo.store.get_state(current);
    if (!read) return store_text(std::move(read.error()));
    old_heads = std::move(*read);
  }
  // A bookmark with no heads yet drops nothing: its history need not be walked.
  if (!u.force && !old_heads.empty()) {
    auto kept = d.repo.stored_ancestors(*heads);
    if (!kept) return kept.error().to_string();
    for (const Hash& h : old_heads)
      if (!kept->contains(h)) return "not a fast-forward: current head " + h.to_hex_prefix(12) + " would be dropped (use --force)";
  }
  if (d.policy) {
    if (auto refused = rights(d, u, false)) return refused;
    if (auto refused = check_push_against_policy(d.repo, old_heads, *heads, *d.policy, u.name, d.pending))
      return refused;
  }
  if (auto refused = check_attestation(d, u)) return refused;
  d.view.bookmarks[u.name] = u.new_state;
  new_heads = std::move(*heads);
  return std::nullopt;
}

std::optional<std::string> decide(Deciding& d, const RefUpdate& u, std::vector<Hash>& new_heads) {
  if (u.name == "policy") return std::string("the policy reference is updated by sending a policy, not a bookmark update");
  if (u.new_state.is_zero()) return decide_deletion(d, u);
  return decide_move(d, u, new_heads);
}

}  // namespace

std::string not_applied_reason(std::string_view refused) {
  return "not applied: " + std::string(refused) + " was refused, and a push is applied whole or not at all";
}

Result<AppliedPush> apply_push(Repo& repo, Bundle bundle, std::vector<RefUpdate> updates,
                               std::optional<SignedPolicy> policy, std::vector<TagRef> tags) {
  // Names become view keys and pointer files: a request naming one this repository could not
  // hold is refused before anything is written.
  // "policy" is refused below with its own reason.
  for (const RefUpdate& u : updates)
    if (u.name != "policy" && !sync_name_ok(u.name)) return fail_msg("invalid bookmark name " + debug_quote(u.name));
  for (const TagRef& t : tags)
    if (!tags::is_acceptable_received_name(t.name)) return fail_msg("invalid tag name " + debug_quote(t.name));

  AppliedPush out;
  if (policy) {
    if (auto refused = repo::adopt_policies(repo, bundle.policies, *policy, "push received")) {
      out.results.push_back(PushResult{"policy", false, *refused});
      for (const RefUpdate& u : updates) out.results.push_back(PushResult{u.name, false, "policy update was rejected"});
      return out;
    }
    out.results.push_back(PushResult{"policy", true, "serial " + std::to_string(policy->policy.serial)});
  }
  VEK_TRY(auto in_force, repo::current_policy(repo));
  const Policy* rules = in_force ? &in_force->policy : nullptr;

  // Everything the push stores waits in this batch until every item has been decided.
  const bool owns_batch = repo.store.batch_depth() == 0;
  auto scope = repo.store.begin_batch();
  auto staged = repo.stage_bundle(std::move(bundle), rules != nullptr, false);
  if (!staged) {
    if (owns_batch) repo.store.discard_batch();
    const std::string reason = staged.error().to_string();
    for (const RefUpdate& u : updates) out.results.push_back(PushResult{u.name, false, reason});
    return out;
  }

  VEK_TRY(auto cur, repo.current_op());
  View view = cur.second.view;
  auto empty = repo.store.put_state({});
  const std::optional<std::string> no_empty =
      empty ? std::nullopt : std::optional<std::string>(store_text(std::move(empty.error())));
  Deciding d{repo, view, empty ? *empty : Hash{}, rules, staged->keep, {}};

  std::optional<std::string> first_refused;
  std::vector<std::optional<std::string>> refusals;
  std::vector<std::vector<Hash>> new_heads(updates.size());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    std::optional<std::string> refused =
        no_empty && updates[i].name != "policy" ? no_empty : decide(d, updates[i], new_heads[i]);
    if (refused && !first_refused) first_refused = updates[i].name;
    refusals.push_back(std::move(refused));
  }
  // The tags are decided against the view as the updates leave it; they are written below.
  View with_tags = view;
  for (const TagRef& tag : tags) {
    std::optional<std::string> refused;
    if (auto checked = repo.check_received_tag(with_tags, tag, rules); !checked)
      refused = checked.error().to_string();
    else
      with_tags.tags[tag.name] = tag.state;
    if (refused && !first_refused) first_refused = "tags/" + tag.name;
    refusals.push_back(std::move(refused));
  }

  auto result_of = [&](std::string name, const std::optional<std::string>& refused) {
    if (refused) return PushResult{std::move(name), false, *refused};
    if (first_refused) return PushResult{std::move(name), false, not_applied_reason(*first_refused)};
    return PushResult{std::move(name), true, ""};
  };
  for (std::size_t i = 0; i < updates.size(); ++i) out.results.push_back(result_of(updates[i].name, refusals[i]));
  for (std::size_t k = 0; k < tags.size(); ++k)
    out.results.push_back(result_of("tags/" + tags[k].name, refusals[updates.size() + k]));
  if (first_refused) {
    if (owns_batch) repo.store.discard_batch();
    return out;
  }

  // ---- every item passed: the objects, then what names them, then one operation
  if (auto done = scope.finish(); !done) return std::unexpected(Error::from_store(std::move(done.error())));
  VEK_CHECK(repo.keep_received(staged->keep));
  out.received = std::move(staged->changes);
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const RefUpdate& u = updates[i];
    if (u.attestation)
      if (auto failed = repo.store_ref_attestation(u.name, u.old_state, u.new_state, *u.attestation))
        return fail_msg(*failed);
    changed.push_back(u.name);
    out.accepted.push_back(AcceptedUpdate{u.name, u.old_state, u.new_state, std::move(new_heads[i])});
  }
  for (const TagRef& tag : tags) {
    if (auto accepted = repo.accept_tags(view, tag, rules); !accepted) return std::unexpected(std::move(accepted.error()));
    changed.push_back("tags/" + tag.name);
  }
  if (!changed.empty()) {
    std::string names;
    for (const std::string& n : changed) names += (names.empty() ? "" : " ") + n;
    VEK_CHECK(repo.record_op(cur.first, "push received: " + names, std::move(view)));
  }
  return out;
}

}  // namespace vek::repo
