// Push: one bookmark, the tags the remote lacks and a newer policy, sent in one push request;
// deleting a remote bookmark; sending stored attestations alone.
#include "core/ops/sync/push.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "core/attest/attestation.hpp"
#include "core/error/try.hpp"
#include "core/objects/clock.hpp"
#include "core/objects/state_object.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/ops/sync/signers.hpp"
#include "core/ops/sync/transport.hpp"
#include "core/ops/sync/url.hpp"
#include "core/portable/json.hpp"
#include "core/protocol/bundle.hpp"
#include "core/repo/hooks.hpp"
#include "core/repo/repo.hpp"
#include "core/util/quote.hpp"

namespace vek::sync {

namespace {

// The most changes one seal may name.
constexpr std::size_t kSealLimit = 4096;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// Builds the JSON handed to the pre-push hook. The names are quoted because they may hold any
// character; hex digits need no escaping. Two heads come out as "heads":["aa…","bb…"], and none as
// an empty list.
std::string pre_push_payload(std::string_view remote, std::string_view bookmark, const std::vector<Hash>& heads) {
  std::string out = "{\"event\":\"pre-push\",\"remote\":" + portable::json_quote(remote) +
                    ",\"bookmark\":" + portable::json_quote(bookmark) + ",\"heads\":[";
  for (std::size_t i = 0; i < heads.size(); ++i) out += (i ? ",\"" : "\"") + heads[i].to_hex() + '"';
  return out + "]}";
}

// Which policy goes with the push, and the held ones between the remote's and it.
struct PolicyToSend {
  std::optional<SignedPolicy> policy;
  std::vector<SignedPolicy> between;
};

// Compares serials to choose what to send. With the remote at 3 and this repository at 6, policy 6
// goes as the new one and the held 4 and 5 go in `between`; a remote without a policy gets all
// earlier held ones. Equal serials, or no local policy, send nothing.
Result<PolicyToSend> policy_to_send(Repo& repo, const RefsReply& refs, std::string_view remote) {
  VEK_TRY(auto local, repo::current_policy(repo));
  PolicyToSend out;
  if (!local) return out;
  const std::optional<std::uint64_t> theirs =
      refs.policy ? std::optional<std::uint64_t>(refs.policy->policy.serial) : std::nullopt;
  // Refused rather than skipped: a local policy older than the remote's means this side has yet to
  // learn the rules the push would be judged by.
  if (theirs && *theirs > local->policy.serial)
    return fail_msg(std::string(remote) + " has a newer policy (serial " + std::to_string(*theirs) + "); fetch first");
  if (theirs && *theirs == local->policy.serial) return out;
  out.policy = SignedPolicy{local->policy, local->signatures};
  VEK_TRY(auto known, repo::known_policies(repo));
  for (SignedPolicy& p : known)
    if (p.policy.serial < local->policy.serial && (!theirs || p.policy.serial > *theirs))
      out.between.push_back(std::move(p));
  return out;
}

// Seals the user's own unsigned changes among `changes`, in runs of at most kSealLimit. A change
// whose signature is invalid is left alone: it may have been tampered with, and a seal would
// vouch for it.
Result<std::vector<SealedChange>> seal_own_changes(Repo& repo, const KeyId& me, const std::vector<Hash>& changes) {
  std::vector<Hash> candidates;
  std::vector<std::string> subjects;
  for (const Hash& h : changes) {
    auto header = repo.store.get_change_header(h);
    if (!header) return store_err(std::move(header.error()));
    // A zero author names nobody and counts as the user's own; a change by another author is never
    // sealed here.
    if (header->author != me && !header->author.is_zero()) continue;
    candidates.push_back(h);
    // Without a newline, find gives npos and substr keeps the whole message.
    subjects.push_back(header->message.substr(0, header->message.find('\n')));
  }
  // The statuses are read by the same index as `candidates` and `subjects`, so those two vectors
  // must grow together in the loop above.
  auto statuses = repo::change_signature_statuses(repo, candidates);
  std::vector<SealedChange> sealed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!statuses[i]) return std::unexpected(std::move(statuses[i].error()));
    if (std::holds_alternative<SignatureUnsigned>(*statuses[i]))
      sealed.push_back(SealedChange{candidates[i], std::move(subjects[i])});
  }
  if (sealed.empty()) return sealed;
  VEK_TRY(auto id, repo.id());
  // Splits the list into one seal per run: 10,000 changes make seals of 4096, 4096 and 1808. An
  // error part way leaves the earlier seals already signed.
  for (std::size_t start = 0; start < sealed.size(); start += kSealLimit) {
    std::vector<Hash> run;
    for (std::size_t i = start; i < std::min(sealed.size(), start + kSealLimit); ++i) run.push_back(sealed[i].hash);
    VEK_CHECK(repo::sign_attestation(repo, Attestation::new_seal(id, std::move(run))));
  }
  return sealed;
}

// What the remote is known to hold, for deciding what to send. Under a trust policy the remote
// answers for every change a bookmark brings, with the signatures that come along: then only the
// bookmark's own heads count, so that a new bookmark carries its whole history with its seals.
// Without one, every head the remote named (of its bookmarks and tags) that is held here counts,
// so that a new bookmark sends what the remote lacks rather than the whole history again.
std::vector<Hash> remote_holds(Repo& repo, const RefsReply& refs, const std::vector<Hash>& remote_heads,
                               bool policy) {
  // Returned without the filter below, because push has already refused any remote head of this
  // bookmark that is not held here.
  if (policy) return remote_heads;
  std::vector<Hash> out = remote_heads;
  for (const RemoteRef& r : refs.refs) out.insert(out.end(), r.heads.begin(), r.heads.end());
  for (const TagRef& t : refs.tags) out.insert(out.end(), t.heads.begin(), t.heads.end());
  out = hash::sorted_unique(std::move(out));
  std::erase_if(out, [&](const Hash& h) { return !repo.store.contains(h); });
  return out;
}

// Adds what a tag needs beyond the bookmark's changes: its own missing changes and its state.
Result<void> add_tag(Repo& repo, PushPlan& plan, const TagRef& tag, const std::vector<Hash>& remote_heads,
                     const std::set<Hash>& sending) {
  VEK_TRY(auto missing, repo.missing_changes(tag.heads, remote_heads));
  // `sending` holds the bookmark's own changes, which are in the plan already, so a tag on the
  // pushed history adds only its state object.
  for (const Hash& h : missing)
    if (!sending.contains(h)) plan.changes.push_back(h);
  auto state = repo.store.put_state(hash::sorted_unique(tag.heads));
  if (!state) return store_err(std::move(state.error()));
  plan.objects.push_back(*state);
  return {};
}

// Signs the move of one bookmark from `old_state` to `new_state`. The repository id, name, both
// states and serial are all part of what is signed, so the signature fits this one step only. A
// deletion passes the zero hash as its new state.
Result<SignedAttestation> sign_ref(Repo& repo, std::string_view bookmark, const Hash& old_state,
                                   const Hash& new_state, std::uint64_t serial) {
  VEK_TRY(auto id, repo.id());
  Attestation att{RefBody{std::string(bookmark), old_state, new_state, serial}, id, Hlc{objects::now_ms(), 0}};
  return repo::sign_attestation(repo, att);
}

}  // namespace

// The default for transports that don't stream: gathers the whole bundle in memory and hands it to
// push(). LocalTransport uses it, while HttpTransport overrides it.
Result<std::vector<PushResult>> Transport::push_planned(Repo& repo, PushPlan plan) {
  VEK_TRY(auto bundle, repo.build_bundle(plan.changes, std::nullopt, false));
  std::set<Hash> carried;
  // Ids are recomputed from kind and body, since a bundle object carries no id. They keep a
  // planned object that build_bundle already included from going twice.
  for (const BundleObject& o : bundle.objects) carried.insert(hash::object_id(o.kind, o.body));
  for (const Hash& id : hash::sorted_unique(plan.objects)) {
    if (carried.contains(id)) continue;
    auto obj = repo.store.read_object(id);
    if (!obj) return store_err(std::move(obj.error()));
    bundle.objects.push_back(BundleObject{obj->kind, std::move(obj->body)});
  }
  bundle.policies = std::move(plan.policies);
  return push(std::move(bundle), std::move(plan.updates), std::move(plan.policy), std::move(plan.tags));
}

// The result points into `refs`, so it is valid only while that reply lives and its list is
// unchanged.
const RemoteRef* find_remote_ref(const RefsReply& refs, std::string_view bookmark) {
  for (const RemoteRef& r : refs.refs)
    if (r.name == bookmark) return &r;
  return nullptr;
}

bool update_accepted(const std::vector<PushResult>& results, std::string_view name) {
  return std::any_of(results.begin(), results.end(), [&](const PushResult& r) { return r.ok && r.name == name; });
}

bool policy_update_accepted(const std::vector<PushResult>& results) { return update_accepted(results, "policy"); }

Result<std::uint64_t> next_ref_serial(std::optional<std::uint64_t> last) {
  if (last) {
    // Adding one here would wrap to 0, which is lower than every serial before it.
    if (*last == std::numeric_limits<std::uint64_t>::max())
      return fail_msg("the remote's last attestation serial " + std::to_string(*last) +
                      " is the maximum; no later attestation can follow it");
    return *last + 1;
  }
  // With no earlier serial, the clock gives the first one, and the floor of 1 keeps 0 out even if
  // the clock reads 0. With a last serial of 41 the clock is not consulted and the answer is 42.
  return std::max<std::uint64_t>(objects::now_ms(), 1);
}

// Runs in a fixed order: the hook, the remote's refs, the refusals, the sealing, the signed plan,
// the request, and last the local record of what was accepted. The refusals precede the sealing,
// so a push stopped by them leaves no new seals behind.
Result<std::vector<PushResult>> push(Repo& repo, std::string_view remote_name, std::string_view bookmark,
                                     const PushOptions& options) {
  const std::string remote(remote_name);
  const std::string name(bookmark);
  VEK_TRY(auto cur, repo.current_op());
  auto at = cur.second.view.bookmarks.find(name);
  if (at == cur.second.view.bookmarks.end()) return fail_msg("no bookmark " + name);
  auto stored_heads = repo.store.get_state(at->second);
  if (!stored_heads) return store_err(std::move(stored_heads.error()));
  const std::vector<Hash> local_heads = hash::sorted_unique(*stored_heads);

  // Runs before the remote is opened, so a hook that fails stops the push without any contact.
  VEK_CHECK(hooks::run(repo.file_system(), repo.repo_dir, repo.root, "pre-push", pre_push_payload(remote, name, local_heads)));
  VEK_TRY(auto transport, open_checked_remote(repo, remote, true));
  VEK_TRY(auto refs, transport->refs());
  VEK_TRY(auto sending_policy, policy_to_send(repo, refs, remote));
  VEK_TRY(auto key, repo::signing_key(repo));
  // A policy that is only about to be sent counts too, because this same push would put it in
  // force. Without any policy a missing key is allowed, and the update goes without an
  // attestation.
  if ((refs.policy || sending_policy.policy) && !key)
    return fail_msg(remote + " enforces a trust policy; pushing needs an identity (`vek identity create`)");

  VEK_TRY(auto own_tags, repo.tag_refs());
  std::set<std::string> theirs;
  for (const TagRef& t : refs.tags) theirs.insert(t.name);
  std::vector<TagRef> tags;
  // Tags are compared by name alone: one the remote already has is not sent, even if it points
  // elsewhere there.
  for (TagRef& t : own_tags)
    if (!theirs.contains(t.name)) tags.push_back(std::move(t));

  // The state of no heads stands in as the old state when the remote lacks the bookmark, so an
  // update names a real state in both cases.
  auto empty = repo.store.put_state({});
  if (!empty) return store_err(std::move(empty.error()));
  const RemoteRef* ref = find_remote_ref(refs, name);
  const Hash old_state = ref ? ref->state : *empty;
  const std::vector<Hash> remote_heads = ref ? ref->heads : std::vector<Hash>{};
  const std::optional<std::uint64_t> last_serial = ref ? ref->last_serial : std::nullopt;
  auto new_state = repo.store.put_state(local_heads);
  if (!new_state) return store_err(std::move(new_state.error()));
  // A matching bookmark is not enough to stop here: a newer policy or a missing tag still needs a
  // request, and the bookmark's update then goes along with equal old and new states.
  if (*new_state == old_state && !sending_policy.policy && tags.empty())
    return std::vector<PushResult>{PushResult{name, true, "already up to date"}};

  // Applies even with `force`: the walks below start from these heads in the local store, and a
  // user should not overwrite changes never seen.
  for (const Hash& h : remote_heads)
    if (!repo.store.contains(h))
      return fail_msg("the remote has change " + h.to_hex_prefix(12) + " which you do not; pull first (`vek pull " +
                      remote + "`), then push again");
  if (!options.force && !remote_heads.empty()) {
    // Each remote head must be part of the local history. If the remote is at b, pushing c built
    // on b passes, while d built beside b would drop b from the bookmark and needs `force`. A new
    // bookmark has no remote heads and skips this.
    VEK_TRY(auto reachable, repo.stored_ancestors(local_heads));
    for (const Hash& h : remote_heads)
      if (!reachable.contains(h))
        return fail_msg("not a fast-forward: remote head " + h.to_hex_prefix(12) +
                        " is not in your state; pull first or use --force");
  }
  const std::vector<Hash> have = remote_holds(repo, refs, remote_heads, refs.policy || sending_policy.policy);
  VEK_TRY(auto changes, repo.missing_changes(local_heads, have));
  // The bundle is read from the store as the request goes, so it carries the seals made here.
  if (key) {
    // Must come before the request, which reads signatures from the store as it is built. The
    // callback follows at once, so the user sees the list even if the push later fails.
    VEK_TRY(auto sealed, seal_own_changes(repo, key->key, changes));
    if (!sealed.empty() && options.on_sealed) options.on_sealed(sealed);
  }
  PushPlan plan;
  plan.changes = changes;
  // The state object goes along because the update names it only by hash.
  plan.objects.push_back(*new_state);
  std::optional<SignedAttestation> attestation;
  std::uint64_t serial = 0;
  if (key) {
    // The serial is kept outside this block because it is written down below once the remote
    // accepts the update.
    VEK_TRY(serial, next_ref_serial(last_serial));
    VEK_TRY(attestation, sign_ref(repo, name, old_state, *new_state, serial));
  }
  const std::set<Hash> sending(changes.begin(), changes.end());
  for (const TagRef& t : tags) VEK_CHECK(add_tag(repo, plan, t, have, sending));
  // These pointers reach into `attestation` and `tags`, so neither may be moved or resized until
  // signer_identities_to_send has returned; `tags` is moved into the plan only after that.
  std::vector<const SignedAttestation*> signed_here;
  if (attestation) signed_here.push_back(&*attestation);
  for (const TagRef& t : tags)
    if (t.attestation) signed_here.push_back(&*t.attestation);
  VEK_TRY(auto identities, signer_identities_to_send(repo, signed_here, identities_held_by(refs)));
  plan.objects.insert(plan.objects.end(), identities.begin(), identities.end());
  if (sending_policy.policy) plan.policies = std::move(sending_policy.between);

  // The attestation is copied, not moved, since its presence decides below whether a serial is
  // recorded.
  plan.updates.push_back(RefUpdate{name, old_state, *new_state, options.force, attestation});
  plan.policy = sending_policy.policy;
  plan.tags = std::move(tags);
  VEK_TRY(auto results, transport->push_planned(repo, std::move(plan)));

  // Judged apart from the bookmark: the remote may take the policy and refuse the update, and its
  // serial must be remembered even then.
  if (sending_policy.policy && policy_update_accepted(results))
    VEK_CHECK(repo.write_policy_serial(remote, sending_policy.policy->policy.serial));
  // Only an accepted update moves the remote's entry in the view; the local bookmark is not
  // touched. A refusal leaves both as they were and is reported through `results`.
  if (update_accepted(results, name)) {
    View view = cur.second.view;
    view.remotes[remote][name] = *new_state;
    VEK_CHECK(repo.record_op(cur.first, "vek push " + remote, std::move(view)));
    if (attestation) VEK_CHECK(repo.write_serial(remote, name, serial));
  }
  return results;
}

Result<std::vector<PushResult>> push_bookmark(Repo& repo, std::string_view remote, const PushOptions& options) {
  const std::string bookmark = repo.config.bookmark;
  return push(repo, remote, bookmark, options);
}

Result<std::vector<PushResult>> push_delete(Repo& repo, std::string_view remote_name, std::string_view bookmark) {
  const std::string remote(remote_name);
  const std::string name(bookmark);
  VEK_TRY(auto transport, open_checked_remote(repo, remote, true));
  VEK_TRY(auto refs, transport->refs());
  const RemoteRef* ref = find_remote_ref(refs, name);
  // Unlike push, which creates what is missing, a deletion needs an entry at the remote to name as
  // its old state.
  if (!ref) return fail_msg(remote + " has no bookmark " + name);
  VEK_TRY(auto key, repo::signing_key(repo));
  if (refs.policy && !key)
    return fail_msg(remote + " enforces a trust policy; deleting needs an identity (`vek identity create`)");
  std::optional<SignedAttestation> attestation;
  if (key) {
    std::uint64_t serial = 1;
    if (ref->last_serial) {
      VEK_TRY(serial, next_ref_serial(ref->last_serial));
    }
    VEK_TRY(attestation, sign_ref(repo, name, ref->state, Hash{}, serial));
  }
  // Holds no changes or state objects, as a deletion brings no content; at most it carries the
  // signer's identities.
  Bundle bundle;
  if (attestation) VEK_CHECK(send_signer_identities(repo, bundle, {&*attestation}, identities_held_by(refs)));
  // The zero hash as the new state asks for the deletion, and the update is forced because
  // removing a bookmark can't be a fast-forward. The attestation above signs the same two states.
  std::vector<RefUpdate> updates{RefUpdate{name, ref->state, Hash{}, true, attestation}};
  VEK_TRY(auto results, transport->push(std::move(bundle), std::move(updates), std::nullopt, {}));
  if (update_accepted(results, name)) {
    // The operation is read after the remote has answered, so the new record builds on the latest
    // view. A remote with no entries in it is left alone.
    VEK_TRY(auto cur, repo.current_op());
    View view = cur.second.view;
    if (auto it = view.remotes.find(remote); it != view.remotes.end()) it->second.erase(name);
    VEK_CHECK(repo.record_op(cur.first, "vek push " + remote + " --delete " + name, std::move(view)));
  }
  return results;
}

Result<void> push_attestations(Repo& repo, std::string_view remote, const std::vector<Hash>& ids) {
  VEK_TRY(auto transport, open_checked_remote(repo, remote, false));
  Bundle bundle;
  // A set, so a key that signed several of the attestations has its identity sent once.
  std::set<Hash> signers;
  for (const Hash& id : ids) {
    auto att = repo.store.get_record<Attestation>(id, ObjectKind::Attest);
    if (!att) return store_err(std::move(att.error()));
    auto sigs = repo.store.signatures<Signature>(id);
    if (!sigs) return store_err(std::move(sigs.error()));
    for (const Signature& sig : *sigs) signers.insert(sig.key);
    bundle.attests.push_back(SignedAttestation{std::move(*att), std::move(*sigs)});
  }
  // The signers' identities travel along: a receiver that has never seen the sealing key could
  // not verify the seal and would drop it while answering that the push went through.
  for (const Hash& key : signers) {
    // A zero key, or one whose identity is not held here, is passed over without an error, and the
    // attestation still goes.
    if (key.is_zero() || !repo.store.contains(key)) continue;
    auto obj = repo.store.read_object(key);
    if (obj && obj->kind == ObjectKind::Identity) bundle.objects.push_back(BundleObject{obj->kind, std::move(obj->body)});
  }
  VEK_TRY(auto results, transport->push(std::move(bundle), {}, std::nullopt, {}));
  // The first refused item turns the whole call into an error, unlike push, where the caller reads
  // the results. Items before it may already have been accepted.
  for (const PushResult& r : results)
    if (!r.ok) return fail_msg(server_text(r.name, 200) + ": " + server_text(r.reason));
  return {};
}

}  // namespace vek::sync
