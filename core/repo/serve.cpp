// The answers this repository gives another one: its refs, the changes an asker lacks, bundles
// of changes, single objects and the changes of a shallow history. The sync server and the local
// transport call the same functions, so a remote answers alike whatever the road to it.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/error/try.hpp"
#include "core/objects/blob.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/serve_parts.hpp"

namespace vek {

namespace {

constexpr std::string_view kSeals = "seals";

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }
std::unexpected<Error> object_err(ObjectError e) { return std::unexpected(Error::from_object(std::move(e))); }

}  // namespace

namespace serving {

// Whether the object under `id` is an identity. A change's author or a signature's key names
// one; anything else under that hash (a crafted change can name any object) is not sent.
bool is_stored_identity(Store& store, const Hash& id) {
  // A read error counts as no, so a caller leaves the identity out instead of failing the whole
  // answer.
  if (id.is_zero() || !store.contains(id)) return false;
  auto obj = store.read_object(id);
  return obj && obj->kind == ObjectKind::Identity;
}

// What the objects endpoint answers a reader who is not authenticated: content a lazy read
// needs, and identities, the public keys any fetch bundle carries beside the changes and seals
// they sign, which a fetch asks for when it holds an attestation by a key it has not met.
bool readable_by_anyone(ObjectKind k) {
  return k == ObjectKind::Blob || k == ObjectKind::Chunk || k == ObjectKind::Identity;
}

// Adds a blob and its chunks; a blob over the limit, one that is not a blob, or one whose record
// does not decode is passed over.
Result<void> add_content_blob(Store& store, std::set<Hash>& objects, const Hash& blob,
                              std::optional<std::uint64_t> max_blob) {
  if (!store.contains(blob)) return {};
  auto obj = store.read_object(blob);
  if (!obj) return store_err(std::move(obj.error()));
  if (obj->kind != ObjectKind::Blob) return {};
  auto record = Blob::decode(obj->body);
  if (!record) return {};
  // The limit is on the content's length, not the record's size, and is inclusive: with a limit of
  // 1000, a blob of 1000 bytes goes in and one of 1001 stays out. No limit takes every length.
  if (max_blob && record->length > *max_blob) return {};
  objects.insert(blob);
  objects.insert(record->chunks.begin(), record->chunks.end());
  return {};
}

}  // namespace serving

using serving::add_content_blob;
using serving::is_stored_identity;
namespace serving {

// Only collects hashes into the caller's two sets, so a companion shared by several changes is
// held once. The bodies are read later by whoever builds or streams the answer.
Result<void> add_change_companions(Store& store, const Hash& change, const Change& header,
                                   const std::vector<Signature>& sigs, std::optional<std::uint64_t> max_blob,
                                   std::set<Hash>& objects, std::set<Hash>& seals) {
  if (is_stored_identity(store, header.author)) objects.insert(header.author);
  for (const Signature& s : sigs)
    if (is_stored_identity(store, s.key)) objects.insert(s.key);
  for (const Edit& e : header.edits) {
    if (e.tag != Edit::Tag::Replace) continue;
    // Either side of a replace may be absent. Each side is held to the limit by itself, so one can
    // be taken while the other is passed over.
    for (const auto& blob : {e.old_content, e.new_content})
      if (blob) VEK_CHECK(add_content_blob(store, objects, *blob, max_blob));
  }
  // The index maps a change to the attestations over it. Their signers are not looked at here:
  // both callers add those identities when they read the seals.
  auto sealed = store.read_index(kSeals, change);
  if (!sealed) return store_err(std::move(sealed.error()));
  seals.insert(sealed->begin(), sealed->end());
  return {};
}

Result<void> for_each_requested_object(Store& store, const std::vector<Hash>& hashes, bool readers_only_content,
                                       const std::function<void(const Hash&, StoredObject&&)>& take) {
  // Holds what `take` has been given, chunks and requested objects alike. For a request of c1 and
  // then a blob listing c1, c2, c1, the order is c1, c2, blob.
  std::unordered_set<Hash> sent;
  for (const Hash& h : hashes) {
    if (sent.contains(h)) continue;
    auto obj = store.read_object(h);
    if (!obj) {
      // Only absence is passed over. Any other store error ends the answer, though `take` may have
      // received earlier objects by then.
      if (obj.error().kind == StoreError::Kind::NotFound) continue;
      return store_err(std::move(obj.error()));
    }
    // Checked by the kind of the stored object, since a hash alone does not tell what it names.
    if (readers_only_content && !readable_by_anyone(obj->kind)) continue;
    if (obj->kind == ObjectKind::Blob) {
      auto record = Blob::decode(obj->body);
      // A blob named by the request must decode, unlike in add_content_blob, where such a blob is
      // passed over.
      if (!record) return object_err(std::move(record.error()));
      for (const Hash& c : record->chunks) {
        if (sent.contains(c)) continue;
        auto chunk = store.read_object(c);
        // The kind check keeps a chunk list from bringing along any other kind of object. A chunk
        // that can't be read is skipped and its blob still follows.
        if (chunk && chunk->kind == ObjectKind::Chunk && sent.insert(c).second) take(c, std::move(*chunk));
      }
    }
    sent.insert(h);
    take(h, std::move(*obj));
  }
  return {};
}

}  // namespace serving

using serving::readable_by_anyone;

Result<RefsReply> Repo::serve_refs() {
  VEK_TRY(auto cur, current_op());
  RefsReply out;
  for (const auto& [name, state] : cur.second.view.bookmarks) {
    VEK_TRY(auto att, ref_attestation(name));
    // The bookmark's view holds only the state's hash; the asker also gets the heads that this
    // state stands for.
    auto heads = store.get_state(state);
    if (!heads) return store_err(std::move(heads.error()));
    RemoteRef ref{name, state, std::move(*heads), std::nullopt, std::nullopt};
    if (att) {
      if (const auto* body = att->attestation.as<RefBody>()) {
        // The serial is reported even when the attestation covers another state. With serial 5
        // signed over S1 and the bookmark now at S2, the reply says last serial 5 and carries no
        // attestation.
        ref.last_serial = body->serial;
        if (body->new_state == state) ref.attestation = std::move(*att);
      }
    }
    out.refs.push_back(std::move(ref));
  }
  VEK_TRY(auto policy, repo::current_policy(*this));
  VEK_TRY(auto known, repo::known_policies(*this));
  if (policy) {
    // Only policies older than the current one count as history: with current serial 4 and known
    // serials 5, 2, 4, 3, the history is 2, 3. This must run before the current policy is moved
    // into the reply below.
    for (SignedPolicy& p : known)
      if (p.policy.serial < policy->policy.serial) out.history.push_back(std::move(p));
    std::stable_sort(out.history.begin(), out.history.end(),
                     [](const SignedPolicy& a, const SignedPolicy& b) { return a.policy.serial < b.policy.serial; });
    out.policy = SignedPolicy{std::move(policy->policy), std::move(policy->signatures)};
  }
  VEK_TRY(out.tags, tag_refs());
  return out;
}

// Walks the dependencies with an explicit stack, so a long history can't exhaust the call stack.
// The starting changes are part of the result, which is in hash order, not history order.
Result<std::set<Hash>> Repo::stored_ancestors(std::span<const Hash> changes) {
  std::set<Hash> out;
  std::vector<Hash> stack(changes.begin(), changes.end());
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    // A change the store lacks is left out and the walk goes no further through it, so a history
    // that is only partly stored is not an error.
    if (out.contains(h) || !store.contains(h)) continue;
    out.insert(h);
    auto header = store.get_change_header(h);
    if (!header) return store_err(std::move(header.error()));
    stack.insert(stack.end(), header->deps.begin(), header->deps.end());
  }
  return out;
}

// Gathers changes first, then seals, then objects, because each step adds hashes to the sets the
// later ones read. With `stored_form` a change goes out as its stored bytes, otherwise as a
// decoded entry with its hash at the same index in `change_hashes`.
Result<Bundle> Repo::build_bundle(std::span<const Hash> changes, std::optional<std::uint64_t> max_blob,
                                  bool stored_form) {
  Bundle out;
  std::set<Hash> objects;
  std::set<Hash> seals;
  std::unordered_set<Hash> taken;  // a change named twice is sent once
  for (const Hash& h : changes) {
    if (!taken.insert(h).second) continue;
    Change header;
    Bytes stored_bytes;
    if (stored_form) {
      auto obj = store.read_object(h);
      if (!obj) return store_err(std::move(obj.error()));
      if (obj->kind != ObjectKind::Change)
        return store_err(StoreError::wrong_type(h, std::string(kind_name(obj->kind)), "change"));
      auto streamed = Change::decode_streamed(obj->body, h);
      if (!streamed) return object_err(std::move(streamed.error()));
      // The stored bytes name these texts by hash, so their blobs and chunks must travel too.
      // `max_blob` does not apply to them, and a missing or mistyped blob fails the bundle.
      for (const TextRef& t : streamed->texts) {
        if (t.kind != TextRef::Kind::Blob) continue;
        auto blob = store.read_object(t.hash);
        if (!blob) return store_err(std::move(blob.error()));
        if (blob->kind != ObjectKind::Blob)
          return store_err(StoreError::wrong_type(t.hash, std::string(kind_name(blob->kind)), "blob"));
        auto record = Blob::decode(blob->body);
        if (!record) return object_err(std::move(record.error()));
        objects.insert(t.hash);
        objects.insert(record->chunks.begin(), record->chunks.end());
      }
      header = std::move(streamed->change);
      stored_bytes = std::move(obj->body);
    } else {
      auto change = store.get_change(h);
      if (!change) return store_err(std::move(change.error()));
      header = std::move(change->first);
    }
    auto sigs = store.signatures<Signature>(h);
    if (!sigs) return store_err(std::move(sigs.error()));
    // Must come before the branches below, which move the signatures, and in one case the header,
    // into the bundle.
    VEK_CHECK(serving::add_change_companions(store, h, header, *sigs, max_blob, objects, seals));
    if (stored_form) {
      out.stored_changes.push_back(StoredChange{std::move(stored_bytes), std::move(*sigs)});
    } else {
      out.changes.push_back(ChangeEntry{std::move(header), std::move(*sigs)});
      out.change_hashes.push_back(h);
    }
  }
  // Has to run before the objects are read: the keys that signed a seal may add identities to
  // `objects`.
  for (const Hash& seal : seals) {
    auto att = store.get_record<Attestation>(seal, ObjectKind::Attest);
    if (!att) return store_err(std::move(att.error()));
    auto sigs = store.signatures<Signature>(seal);
    if (!sigs) return store_err(std::move(sigs.error()));
    for (const Signature& s : *sigs)
      if (is_stored_identity(store, s.key)) objects.insert(s.key);
    out.attests.push_back(SignedAttestation{std::move(*att), std::move(*sigs)});
  }
  // The set gives each object once, in hash order. One that can't be read fails the whole bundle,
  // including a chunk that was only listed by a blob's record.
  for (const Hash& id : objects) {
    auto obj = store.read_object(id);
    if (!obj) return store_err(std::move(obj.error()));
    out.objects.push_back(BundleObject{obj->kind, std::move(obj->body)});
  }
  return out;
}

Result<Bundle> Repo::serve_fetch(const std::vector<Hash>& changes, std::optional<std::uint64_t> max_blob) {
  return build_bundle(changes, max_blob, false);
}

Result<std::vector<BundleObject>> Repo::serve_objects(const std::vector<Hash>& hashes, bool readers_only_content) {
  std::vector<BundleObject> out;
  VEK_CHECK(serving::for_each_requested_object(store, hashes, readers_only_content,
                                             [&](const Hash&, StoredObject&& obj) {
                                               out.push_back(BundleObject{obj.kind, std::move(obj.body)});
                                             }));
  return out;
}

// Goes breadth-first from the heads, one level of dependencies per round. For a chain where C3
// depends on C2 and C2 on C1, head C3 with depth 2 gives C2, C3.
Result<std::vector<Hash>> Repo::serve_shallow(const std::vector<Hash>& heads, std::uint32_t depth) {
  // A depth of 0 is treated as 1, which gives the heads alone.
  const std::uint32_t levels = depth == 0 ? 1 : depth;
  std::vector<Hash> frontier = heads;
  std::set<Hash> seen;
  std::vector<Hash> out;
  for (std::uint32_t level = 0; level < levels; ++level) {
    std::vector<Hash> next;
    for (const Hash& h : frontier) {
      // A change reached again keeps its first, nearest level. Hashes the store lacks are dropped
      // and use up no place in the answer.
      if (!seen.insert(h).second || !store.contains(h)) continue;
      auto header = store.get_change_header(h);
      if (!header) return store_err(std::move(header.error()));
      next.insert(next.end(), header->deps.begin(), header->deps.end());
      out.push_back(h);
    }
    // Stops at the end of the history, so a very large depth costs no empty rounds.
    if (next.empty()) break;
    frontier = std::move(next);
  }
  // Puts the deepest level first and the heads last.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace vek
