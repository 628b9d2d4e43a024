// Fetch: one remote's bookmarks, tags and policy into this repository's store and view.
#include "core/ops/sync/fetch.hpp"

#include <algorithm>
#include <limits>

#include "core/error/try.hpp"
#include "core/ops/sync/fetch_checks.hpp"
#include "core/ops/sync/progress.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/ops/sync/signers.hpp"
#include "core/portable/json.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"
#include "core/repo/hooks.hpp"
#include "core/repo/repo.hpp"
#include "core/util/quote.hpp"

namespace vek::sync {

namespace {

// std::unexpected<Error> converts to a Result of whatever value type, so one helper serves the
// functions here that return hashes, outcomes or nothing.
std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// The most changes asked for in one fetch request: half what a server answers per request.
constexpr std::size_t kFetchPart = 10'000;

// Negotiates, fetches and takes in the changes behind `heads`; the changes received.
Result<std::vector<Hash>> bring_changes(Repo& repo, Transport& t, const std::vector<Hash>& have,
                                        const std::vector<Hash>& heads, std::string_view remote, bool lazy_markers) {
  // `missing` is what the remote has behind `heads` and this repository lacks, given that it holds
  // `have`.
  VEK_TRY(auto missing, t.negotiate(have, heads));
  // In parts, dependencies first: a server answers a bounded list of changes per request, and
  // each part is taken in (and its dependencies then stored) before the next is asked for.
  std::vector<Hash> received;
  // With 25,000 missing changes the parts are 0 to 10,000, 10,000 to 20,000 and 20,000 to 25,000.
  // The `at == 0` case lets an empty list through once, so one request with an empty part is still
  // made.
  for (std::size_t at = 0; at < missing.size() || at == 0; at += kFetchPart) {
    const std::size_t end = std::min(missing.size(), at + kFetchPart);
    const std::vector<Hash> part(missing.begin() + std::ptrdiff_t(at), missing.begin() + std::ptrdiff_t(end));
    // The last argument is `allow_missing_deps`: with false a part leans on the parts before it
    // being stored already, so the order of `missing` must be kept.
    VEK_TRY(auto got, t.fetch_into(repo, part, repo.config.max_blob, false));
    received.insert(received.end(), got.begin(), got.end());
    if (end == missing.size()) break;
  }
  // Without a configured size limit there is nothing to note. With one, the changes received are
  // recorded together with the remote they came from.
  if (lazy_markers && repo.config.max_blob) VEK_CHECK(repo.record_lazy_blobs(received, remote));
  return received;
}

}  // namespace

// Two serials are compared: the last one this remote presented and that of the policy in force
// here. Say they are 5 and 7. A remote presenting 4 is refused as a downgrade; 6 is accepted and
// recorded but not adopted; 7 passes if it is the same policy and is refused if its id differs; 8
// is adopted and recorded.
Result<bool> take_policy(Repo& repo, const RefsReply& refs, std::string_view name, std::string_view description,
                         std::vector<std::string>& warnings) {
  const std::string remote(name);
  VEK_TRY(const auto recorded, repo.read_policy_serial(name));
  VEK_TRY(auto local, repo::current_policy(repo));
  if (!refs.policy) {
    // The recorded serial is the evidence that this remote once had a policy. Without this check,
    // dropping the policy would be a way around the serial comparison below.
    if (recorded) return fail_msg(remote + " presented a policy before but has none now: refusing the downgrade");
    // A policy this repository holds is still in force: a remote without one is held to it.
    return !local.has_value();
  }
  const SignedPolicy& p = *refs.policy;
  if (p.policy.serial == std::numeric_limits<std::uint64_t>::max())
    return fail_msg(remote + " presents policy serial " + std::to_string(p.policy.serial) +
                    ", the maximum, which no later policy could follow: refusing it");
  // An equal serial passes: a remote whose policy has not changed presents the same one at each
  // fetch.
  if (recorded && p.policy.serial < *recorded)
    return fail_msg(remote + " presents policy serial " + std::to_string(p.policy.serial) + " but presented " +
                    std::to_string(*recorded) + " before: refusing the downgrade");
  bool adopt = !local || p.policy.serial > local->policy.serial;
  // Equal serials say nothing about equal content, so the ids are compared too. Neither of two
  // policies with one serial is newer, so there is no ground for choosing between them.
  if (local && p.policy.serial == local->policy.serial && p.policy.id() != local->policy.id())
    return fail_msg(remote + " presents a different policy with the same serial " + std::to_string(p.policy.serial));
  if (adopt) {
    // A value returned here is the reason for a refusal, the reverse of a Result. The history goes
    // along with the newest policy, as the one held here may be several serials behind.
    if (auto refused = repo::adopt_policies(repo, refs.history, p, description))
      return fail_msg("policy from " + remote + ": " + *refused);
    if (!local) {
      // Trust on first use: nothing vouched for this policy but the remote itself.
      std::string roots;
      for (const KeyId& k : p.policy.roots) roots += (roots.empty() ? "" : ", ") + k.to_hex_prefix(12);
      warnings.push_back("adopted the policy of " + remote + " (serial " + std::to_string(p.policy.serial) +
                         ") on first use; it trusts the root keys " + roots + ": check them with their owners");
    }
  }
  // Written after the refusals and the adoption, so that a policy turned down does not raise the
  // serial this remote is held to later. It is also written when the local policy is the newer one
  // and nothing was adopted.
  VEK_CHECK(repo.write_policy_serial(name, p.policy.serial));
  return false;
}

// With a policy, the attestation must exist and its signer must be allowed to update this
// bookmark. Without one, a missing attestation passes, but one that was sent still has to hold up.
// Nothing is stored until the checks are through.
Result<void> check_ref(Repo& repo, const RemoteRef& ref, std::string_view name, const Policy* policy) {
  const std::string where = std::string(name) + "/" + ref.name;
  if (policy) {
    if (!ref.attestation)
      return fail_msg(where +
                      " has no attestation, which its policy requires; bookmarks are attested when they are pushed "
                      "to a host, so serve an empty repository made with `vek init --bare` and push to it, not a "
                      "repository with a policy in place");
    if (ref.attestation->signatures.empty()) return fail_msg("attestation carries no signature");
    const KeyId& signer = ref.attestation->signatures.front().key;
    // Revocation is asked first, so a revoked key is turned away even where a grant still names
    // it.
    if (policy->revokes(signer))
      return fail_msg(where + ": attested by " + signer.to_hex_prefix(12) + ", a key the policy revoked");
    // Either source of permission is enough: the policy itself, or what the repository finds for
    // this key under that policy.
    if (!policy->authorizes(signer, ref.name) && !repo.key_may_update(*policy, signer, ref.name))
      return fail_msg(where + ": attested by " + signer.to_hex_prefix(12) +
                      ", which the policy does not authorize for this bookmark; a policy owner can grant it with "
                      "`vek policy grant`");
  }
  if (!ref.attestation) return {};
  const auto* body = ref.attestation->attestation.as<RefBody>();
  if (!body) return fail_msg("remote sent a non-ref attestation for a bookmark");
  // Serials are kept per remote and bookmark. The last one seen goes into the check, which yields
  // the attestation's own serial for the write at the end.
  VEK_TRY(auto last, repo.read_serial(name, ref.name));
  auto checked = repo.check_ref_attestation(*ref.attestation, ref.name, body->old_state, body->new_state, last, true);
  if (!checked) return fail_msg("attestation for " + where + ": " + checked.error());
  // The check above is about the attestation taken by itself. This ties it to the state the remote
  // announced: a genuine attestation of another state must not vouch for this one.
  if (body->new_state != ref.state) return fail_msg("attestation for " + where + " does not cover its current state");
  auto stored = repo.store.put(ObjectKind::Attest, ref.attestation->attestation.to_cbor());
  if (!stored) return store_err(std::move(stored.error()));
  // Only the first signature was checked; it alone is kept, and never over one already held.
  const Signature& first = ref.attestation->signatures.front();
  auto held = repo.store.signatures<Signature>(*stored);
  if (!held) return store_err(std::move(held.error()));
  if (std::none_of(held->begin(), held->end(), [&](const Signature& s) { return s.key == first.key; }))
    if (auto added = repo.store.add_signature(*stored, first); !added) return store_err(std::move(added.error()));
  // The last step, so that a failure in the store leaves the old serial and a repeated fetch is
  // checked against the same value.
  return repo.write_serial(name, ref.name, *checked);
}

namespace {

// For one bookmark the result is
// {"event":"post-fetch","remote":"origin","bookmarks":[{"name":"main","heads":["..."]}]}. Names
// are quoted as JSON because they may need escaping; heads are plain hex and do not. The caller
// ignores the hook's result, so a failing hook does not fail the fetch.
std::string post_fetch_payload(std::string_view remote, const std::vector<FetchedRef>& refs) {
  std::string out = "{\"event\":\"post-fetch\",\"remote\":" + portable::json_quote(remote) + ",\"bookmarks\":[";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":" + portable::json_quote(refs[i].name) + ",\"heads\":[";
    for (std::size_t k = 0; k < refs[i].heads.size(); ++k) {
      if (k) out += ',';
      out += '"' + refs[i].heads[k].to_hex() + '"';
    }
    out += "]}";
  }
  return out + "]}";
}

}  // namespace

// Changes go into the store as they arrive, while bookmarks and tags are set in a copy of the view
// that is recorded once at the end. A failure on the way therefore moves no bookmark, though
// objects, serials and an adopted policy taken in before it stay.
Result<FetchOutcome> fetch(Repo& repo, std::string_view name) {
  const std::string remote(name);
  VEK_TRY(auto transport, open_checked_remote(repo, name, false));
  VEK_TRY(auto refs, transport->refs());
  // A peer's names become paths and view keys: each is checked before anything is done.
  for (const RemoteRef& r : refs.refs)
    if (!repo::sync_name_ok(r.name)) return fail_msg(remote + " sent an invalid bookmark name " + debug_quote(r.name));

  FetchOutcome out;
  VEK_TRY(out.unverified, take_policy(repo, refs, name, "vek fetch " + remote, out.warnings));
  // Read again after take_policy, so that the bookmarks are held to a policy adopted a moment ago.
  // `in_force` points into this value, which must live as long as the loops below.
  VEK_TRY(auto policy, repo::current_policy(repo));
  const Policy* in_force = (policy && !out.unverified) ? &policy->policy : nullptr;

  // Taken after the policy step, so that the new operation follows whatever is current once that
  // step is done.
  VEK_TRY(auto cur, repo.current_op());
  View view = cur.second.view;
  const std::vector<Hash> have = repo.known_heads(view);
  SignerIdentities signers(repo, *transport, refs);
  for (const RemoteRef& ref : refs.refs) {
    VEK_TRY(auto received, bring_changes(repo, *transport, have, ref.heads, name, true));
    for (const Hash& h : ref.heads)
      if (!repo.store.contains(h)) return fail_msg("remote did not send head " + h.to_hex_prefix(12));
    // A state is named by its heads sorted and without repeats: B, A, B gives the same state as A,
    // B. The hash can thus be compared with the one the remote announced, whatever order it listed
    // the heads in.
    auto state = repo.store.put_state(hash::sorted_unique(ref.heads));
    if (!state) return store_err(std::move(state.error()));
    if (*state != ref.state) return fail_msg("remote state " + ref.state.to_hex_prefix(12) + " does not match its heads");
    VEK_CHECK(signers.before_check(ref.attestation));
    VEK_CHECK(check_ref(repo, ref, name, in_force));
    // Reached once the bookmark has passed its checks. Entries are set and not removed, so a
    // bookmark the remote no longer lists keeps its last known state.
    view.remotes[remote][ref.name] = *state;
    out.refs.push_back(FetchedRef{ref.name, ref.heads, received.size()});
  }
  for (const TagRef& tag : refs.tags) {
    // A tag already in the view is left as it is, even if the remote now has it elsewhere.
    if (view.tags.contains(tag.name)) continue;
    std::vector<Hash> missing;
    for (const Hash& h : tag.heads)
      if (!repo.store.contains(h)) missing.push_back(h);
    // A tag on history that came with the bookmarks has no missing heads and costs no request. The
    // known heads are computed anew, as the view now includes the remote bookmarks set above.
    if (!missing.empty()) VEK_CHECK(bring_changes(repo, *transport, repo.known_heads(view), missing, name, false));
    if (auto state = repo.store.put_state(hash::sorted_unique(tag.heads)); !state)
      return store_err(std::move(state.error()));
    VEK_CHECK(signers.before_check(tag.attestation));
    if (auto accepted = repo.accept_tags(view, tag, in_force); !accepted)
      return fail_msg(remote + " " + tag.name + ": " + accepted.error().to_string());
    ++out.new_tags;
  }
  // A fetch that changed nothing in the view leaves no operation behind.
  if (view != cur.second.view) VEK_CHECK(repo.record_op(cur.first, "vek fetch " + remote, std::move(view)));
  (void)hooks::run(repo.file_system(), repo.repo_dir, repo.root, "post-fetch", post_fetch_payload(name, out.refs));
  return out;
}

}  // namespace vek::sync
