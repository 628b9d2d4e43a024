// Tags: immutable names of states, each made here with a tag attestation found through a
// pointer file under `.vek/attest/tags/`; the refs sent to peers and the tags they send.
#include "core/repo/load.hpp"
#include "core/worktree/path_locks.hpp"
#include "core/repo/tags.hpp"

#include "core/attest/policy.hpp"
#include "core/error/try.hpp"
#include "core/identity/identity.hpp"
#include "core/objects/clock.hpp"
#include "core/objects/schema.hpp"
#include "core/fs/files.hpp"
#include "core/repo/repo.hpp"
#include "core/util/text.hpp"
#include "core/state/state.hpp"
#include "core/store/atomic.hpp"
#include "core/util/quote.hpp"

namespace vek {

namespace stdfs = std::filesystem;

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// The name of the stored identity that made the first signature; none when it is not stored.
std::optional<std::string> signer_of(Store& store, const std::vector<Signature>& sigs) {
  if (sigs.empty()) return std::nullopt;
  // A failed lookup counts as no signer: the tag is still listed, just without a name.
  auto id = store.get_identity(sigs.front().key);
  if (!id) return std::nullopt;
  return id->name;
}

}  // namespace

namespace tags {

// Refuses the empty name, ".", ".." and a name with a NUL, nothing else: "release/1.0" passes, and
// its slash is left to the escaping in `tag_attestation_pointer_path`.
bool is_acceptable_received_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

}  // namespace tags

// Checks nothing itself: the methods that write or read a pointer run
// `is_acceptable_received_name` on the name before they ask for the path.
stdfs::path Repo::tag_attestation_pointer_path(std::string_view name) const {
  return repo_dir / "attest" / "tags" / repo::escape_path_marker(name);
}

// The file holds just the attestation's id in hex, so the attestation has to be in the store
// before this is called.
Result<void> Repo::write_tag_attestation_pointer(std::string_view name, const Hash& attestation) {
  // The escaped name is one path component only when it is none of these.
  if (!tags::is_acceptable_received_name(name)) return fail_msg("tag name: invalid placement name " + debug_quote(name));
  if (auto made = fs_->create_dirs(repo_dir / "attest" / "tags", store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  // A pointer cut short would be reported as corrupt by `tag_attestation`, hence the atomic write.
  if (auto w = store::write_atomic(tag_attestation_pointer_path(name), std::string_view(attestation.to_hex()),
                                   store::kFileMode, *fs_);
      !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

// An empty result means that the tag has no attestation here, which is normal for one accepted
// without it. A pointer that does not parse, or whose attestation cannot be read, is an error
// instead. Signatures are returned as stored, without being verified.
Result<std::optional<StoredTagAttestation>> Repo::tag_attestation(std::string_view name) {
  using Found = std::optional<StoredTagAttestation>;
  if (!tags::is_acceptable_received_name(name)) return Found{};
  auto text = repo::read_file(tag_attestation_pointer_path(name));
  if (!text) {
    // Only a missing file means "no attestation"; any other read error is passed on, so that it
    // does not pass for an unattested tag.
    if (text.error().kind == Error::Kind::Io && text.error().io().not_found()) return Found{};
    return std::unexpected(std::move(text.error()));
  }
  std::string_view hex = repo::trim(*text);
  // Exactly 64 hex digits remain after trimming, so white space around the id does no harm.
  auto id = hex.size() == 64 ? Hash::from_hex(hex) : std::nullopt;
  if (!id) return fail_msg("corrupt tag attestation pointer");
  auto att = store.get_record<Attestation>(*id, ObjectKind::Attest);
  if (!att) return store_err(std::move(att.error()));
  auto sigs = store.signatures<Signature>(*id);
  if (!sigs) return store_err(std::move(sigs.error()));
  return Found{StoredTagAttestation{*id, std::move(*att), std::move(*sigs)}};
}

// Writes go from the inside out: state, attestation, pointer, and last the operation that makes
// the tag visible. A failure on the way leaves objects behind, but no tag in the view.
Result<TagRecord> Repo::create_tag(std::string_view name, const std::vector<Hash>& changes, std::string_view message) {
  if (auto ok = objects::check_placement_name(name); !ok) return fail_msg("tag name: " + ok.error().message);
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  // The view decides whether a tag exists, not the pointer file, so a pointer left by a failed
  // attempt does not block the name.
  if (cur->second.view.tags.contains(std::string(name)))
    return fail_msg("tag " + debug_quote(name) + " already exists; tags are immutable");
  auto state = repo::load_state(*this, changes);
  if (!state) return std::unexpected(std::move(state.error()));
  // The tag names the state of these heads, not the list as given: order and repeats in `changes`
  // make no difference to the stored state.
  std::vector<Hash> heads = state->heads_of(changes);  // sorted, unique
  if (heads.empty()) return fail_msg("a tag needs at least one change");
  auto state_hash = store.put_state(heads);
  if (!state_hash) return store_err(std::move(state_hash.error()));
  auto repo_id = id();
  if (!repo_id) return std::unexpected(std::move(repo_id.error()));

  Attestation att;
  att.body = TagBody{std::string(name), *state_hash, std::string(message)};
  att.repo = *repo_id;
  att.hlc = Hlc{objects::now_ms(), 0};
  // Signed with the user's key when there is one; without, stored unsigned and no signer.
  auto key = repo::signing_key(*this);
  if (!key) return std::unexpected(std::move(key.error()));
  std::vector<Signature> signatures;
  // Signatures are made over this id and are no part of it (`check_received_tag` verifies them
  // against `att.id()`), so it stays right for the pointer after signing.
  Hash att_id = att.id();
  if (*key) {
    auto signed_att = repo::sign_attestation(*this, att);
    if (!signed_att) return std::unexpected(std::move(signed_att.error()));
    signatures = std::move(signed_att->signatures);
  } else {
    auto stored = store.put(ObjectKind::Attest, att.to_cbor());
    if (!stored) return store_err(std::move(stored.error()));
    att_id = *stored;
  }
  // Written before the operation: should `record_op` fail, the pointer names a tag that `tags`
  // does not list, and a retry writes it again.
  if (auto w = write_tag_attestation_pointer(name, att_id); !w) return std::unexpected(std::move(w.error()));

  View view = cur->second.view;
  view.tags[std::string(name)] = *state_hash;
  if (auto rec = record_op(cur->first, "vek tag create " + std::string(name), std::move(view)); !rec)
    return std::unexpected(std::move(rec.error()));
  return TagRecord{std::string(name), *state_hash, std::move(heads), std::string(message),
                   signer_of(store, signatures)};
}

// The view says which tags exist and what they name; the attestation adds only message and signer,
// which stay empty without one. One unreadable state or attestation fails the whole list.
Result<std::vector<TagRecord>> Repo::tags() {
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  std::vector<TagRecord> out;
  for (const auto& [name, state_hash] : cur->second.view.tags) {
    TagRecord t{name, state_hash, {}, {}, {}};
    auto heads = store.get_state(state_hash);
    if (!heads) return store_err(std::move(heads.error()));
    t.heads = std::move(*heads);
    auto att = tag_attestation(name);
    if (!att) return std::unexpected(std::move(att.error()));
    if (*att) {
      if (const auto* body = (*att)->attestation.as<TagBody>()) t.message = body->message;
      t.signer = signer_of(store, (*att)->signatures);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Attestations are read a second time here, because a `TagRecord` keeps only the message and the
// signer's name, not the signed record a peer needs.
Result<std::vector<TagRef>> Repo::tag_refs() {
  auto list = tags();
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<TagRef> out;
  for (TagRecord& t : *list) {
    TagRef ref{t.name, t.state, std::move(t.heads), std::nullopt};
    auto att = tag_attestation(t.name);
    if (!att) return std::unexpected(std::move(att.error()));
    // Only a signed attestation travels; an unsigned one proves nothing to a peer.
    if (*att && !(*att)->signatures.empty())
      ref.attestation = SignedAttestation{std::move((*att)->attestation), std::move((*att)->signatures)};
    out.push_back(std::move(ref));
  }
  return out;
}

// Changes only the `view` passed in; recording it as an operation is left to the caller. The check
// comes first, so a refused tag writes nothing.
Result<void> Repo::accept_tags(View& view, const TagRef& tag, const Policy* policy) {
  VEK_CHECK(check_received_tag(view, tag, policy));
  // The check has already refused a different state under this name. An attestation sent along
  // with a tag already held is not stored.
  if (view.tags.contains(tag.name)) return {};  // held with this very state
  if (tag.attestation) {
    const std::vector<Signature>& sigs = tag.attestation->signatures;
    auto stored = store.put(ObjectKind::Attest, tag.attestation->attestation.to_cbor());
    if (!stored) return fail_msg(stored.error().to_string());
    for (const Signature& sig : sigs)
      if (auto added = store.add_signature(*stored, sig); !added) return fail_msg(added.error().to_string());
    if (auto w = write_tag_attestation_pointer(tag.name, *stored); !w) return fail_msg(w.error().to_string());
  }
  // Set last, so that an error above leaves the view without the tag.
  view.tags[tag.name] = tag.state;
  return {};
}

// Writes nothing. A null `policy` means that there is none: an unattested tag is then accepted,
// but an attestation that is present must still be signed and verify.
Result<void> Repo::check_received_tag(const View& view, const TagRef& tag, const Policy* policy) {
  const std::string quoted = debug_quote(tag.name);
  // The name becomes a pointer file name: checked before anything is read or written.
  if (!tags::is_acceptable_received_name(tag.name)) return fail_msg("tag name: invalid placement name " + quoted);
  if (auto it = view.tags.find(tag.name); it != view.tags.end()) {
    // Returns before the attestation and policy are looked at, so a tag already held is not
    // refused under a policy that came later.
    if (it->second == tag.state) return {};
    return fail_msg("tag " + quoted + " already exists with a different state; tags are immutable");
  }
  auto heads = store.get_state(tag.state);
  if (!heads) return fail_msg("tag state object is missing");
  // In a shallow repository the changes at the boundary may be absent from the store, so a head
  // found there counts as present. The binary search relies on the boundary being sorted.
  std::vector<Hash> boundary = shallow_boundary();
  for (const Hash& h : *heads) {
    if (store.contains(h) || std::binary_search(boundary.begin(), boundary.end(), h)) continue;
    return fail_msg("tag " + quoted + " names change " + h.to_hex_prefix(12) + ", which is missing");
  }
  if (tag.attestation) {
    const Attestation& att = tag.attestation->attestation;
    const auto* body = att.as<TagBody>();
    if (!body) return fail_msg("tag attestation has the wrong kind");
    // Ties the attestation to this very tag: one validly signed for "v1" cannot be sent along with
    // "v2", nor with "v1" at another state.
    if (body->name != tag.name || body->state != tag.state)
      return fail_msg("tag attestation does not describe this tag");
    auto repo_id = id();
    if (!repo_id) return fail_msg(repo_id.error().to_string());
    // Keeps a tag signed for one repository from being accepted in another that holds the same
    // changes.
    if (att.repo != *repo_id) return fail_msg("tag attestation is for a different repository");
    const Hash att_id = att.id();
    const auto& sigs = tag.attestation->signatures;
    if (sigs.empty()) return fail_msg("tag attestation carries no signature");
    // The first signature decides: its key is looked up, verified and held against the policy, and
    // `signer_of` later names the same one.
    const Signature& first = sigs.front();
    // The signer's identity must already be in the store when the tag is checked; a `TagRef` does
    // not carry it.
    auto signer = store.get_identity(first.key);
    if (!signer) return fail_msg("unknown key " + first.key.to_hex_prefix(12));
    if (auto ok = signer->verify(first, SigningDomain::Attest, att_id); !ok)
      return fail_msg(std::string(to_string(ok.error())));
    // Asked before `authorizes`, so that a revoked key is reported as revoked and not merely as
    // lacking permission.
    if (policy && policy->revokes(first.key))
      return fail_msg("key " + first.key.to_hex_prefix(12) + " is revoked by this repository's policy and may not create tags/" +
                      tag.name);
    // Permission is asked for the full placement: for tag "v1" the key must be allowed "tags/v1".
    if (policy && !policy->authorizes(first.key, "tags/" + tag.name))
      return fail_msg("key " + first.key.to_hex_prefix(12) + " may not create tags/" + tag.name +
                      " under this repository's policy");
  } else if (policy) {
    return fail_msg("tag " + quoted + ": needs a signed attestation under this repository's policy");
  }
  return {};
}

}  // namespace vek
