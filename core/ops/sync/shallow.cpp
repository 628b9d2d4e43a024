// Shallow repositories: the first fetch of a shallow clone and deepening. Both take their
// changes with missing dependencies allowed and keep `.vek/shallow` naming what is left out.
#include "core/ops/sync/shallow.hpp"

#include <algorithm>
#include <set>

#include "core/error/try.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/fetch_checks.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/ops/sync/signers.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/shallow.hpp"
#include "core/util/quote.hpp"

namespace vek::sync {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// What a checkpoint answer carries: the checkpoint record with the chunks and blobs of its
// payload and graphs. Nothing else it holds is stored.
bool checkpoint_kind(ObjectKind k) {
  return k == ObjectKind::Chunk || k == ObjectKind::Blob || k == ObjectKind::Checkpoint;
}

// Asks for the checkpoint of `heads` and checks the answer whole before storing any of it: a
// wrong answer leaves nothing behind. Returns the id of the checkpoint stored.
Result<Hash> take_checkpoint(Repo& repo, Transport& t, const std::vector<Hash>& heads, const std::string& remote,
                             const std::string& bookmark) {
  VEK_TRY(auto bundle, t.checkpoint(heads));
  std::set<Hash> sent_blobs;
  const BundleObject* last = nullptr;
  for (const BundleObject& o : bundle.objects) {
    if (!checkpoint_kind(o.kind))
      return fail_msg(remote + " sent " + std::string(kind_name(o.kind)) +
                      " objects with its checkpoint, which a checkpoint may not carry");
    if (o.kind == ObjectKind::Blob) sent_blobs.insert(hash::object_id(o.kind, o.body));
    if (o.kind == ObjectKind::Checkpoint) last = &o;
  }
  if (!last) return fail_msg(remote + " sent no checkpoint");
  auto cp = Checkpoint::decode(last->body);
  if (!cp) return std::unexpected(Error::from_object(std::move(cp.error())));
  // A checkpoint of other heads would give the bookmark a state it does not have.
  if (cp->heads != hash::sorted_unique(heads))
    return fail_msg(remote + " sent a checkpoint of other heads than its bookmark " + bookmark);
  if (!sent_blobs.contains(cp->payload) && !repo.store.contains(cp->payload))
    return fail_msg(remote + " sent a checkpoint without its payload " + cp->payload.to_hex_prefix(12));

  std::vector<std::pair<ObjectKind, ByteView>> plain;
  plain.reserve(bundle.objects.size());
  for (const BundleObject& o : bundle.objects) plain.emplace_back(o.kind, o.body);
  auto scope = repo.store.begin_batch();
  if (auto put = repo.store.put_batched(plain); !put) return store_err(std::move(put.error()));
  if (auto done = scope.finish(); !done) return store_err(std::move(done.error()));
  return hash::object_id(ObjectKind::Checkpoint, last->body);
}

// The changes within `depth` levels of `heads` that the remote lists, received with their
// dependencies allowed to be missing; the boundary follows them.
Result<std::vector<Hash>> bring_levels(Repo& repo, Transport& t, const std::vector<Hash>& heads, std::uint32_t depth,
                                       std::string_view remote) {
  VEK_TRY(auto listed, t.shallow(heads, depth));
  VEK_TRY(auto bundle, t.fetch(listed, repo.config.max_blob));
  VEK_TRY(auto received, repo.receive_bundle(std::move(bundle), false, true));
  if (repo.config.max_blob) VEK_CHECK(repo.record_lazy_blobs(received, remote));
  VEK_CHECK(repo::update_shallow_boundary(repo, received));
  return received;
}

// How many hashes one request for left-out contents names: a request stays small, and so does
// the reply unless the contents are large.
constexpr std::size_t kContentsPerRequest = 256;

// The whole contents (of binary files, links and subrepo pins) the state of `heads` shows that
// are not stored: a content a change beyond the boundary put there came with none of the
// levels fetched, yet a checkout writes it.
Result<std::vector<Hash>> contents_left_behind(Repo& repo, const std::vector<Hash>& heads) {
  VEK_TRY(auto state, repo::load_state(repo, heads, {.history_only = true}));
  auto entries = state.tree_entries().second;
  std::set<Hash> missing;
  for (const auto& [path, entry] : *entries) {
    if (entry.kind == NodeKind::File && !entry.mode.opaque) continue;  // a text comes from its graph
    for (const Hash& content : state.binary_versions(entry.node))
      if (!repo.store.contains(content)) missing.insert(content);
  }
  return std::vector<Hash>(missing.begin(), missing.end());
}

// Brings the contents the bookmark's state needs from beyond the boundary; under a blob size
// limit each is marked to come from the remote when first read, as a filtered fetch leaves its
// large ones.
Result<void> bring_contents(Repo& repo, Transport& t, const std::vector<Hash>& heads, std::string_view remote) {
  VEK_TRY(auto missing, contents_left_behind(repo, heads));
  if (repo.config.max_blob) {
    for (const Hash& h : missing) VEK_CHECK(repo.mark_lazy(h, remote));
    return {};
  }
  for (std::size_t at = 0; at < missing.size(); at += kContentsPerRequest) {
    const std::vector<Hash> batch(missing.begin() + static_cast<std::ptrdiff_t>(at),
                                  missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), at + kContentsPerRequest)));
    VEK_TRY(auto objects, t.objects(batch));
    // Only content is taken this way; anything else the remote sent is not stored.
    std::vector<std::pair<ObjectKind, ByteView>> keep;
    for (const BundleObject& o : objects)
      if (o.kind == ObjectKind::Chunk || o.kind == ObjectKind::Blob) keep.emplace_back(o.kind, o.body);
    auto scope = repo.store.begin_batch();
    if (auto put = repo.store.put_batched(keep); !put) return store_err(std::move(put.error()));
    if (auto done = scope.finish(); !done) return store_err(std::move(done.error()));
    for (const Hash& h : batch)
      if (!repo.store.contains(h)) return fail_msg(std::string(remote) + " did not send blob " + h.to_hex_prefix(12));
  }
  return {};
}

}  // namespace

Result<std::uint64_t> fetch_shallow(Repo& repo, std::string_view name, std::uint32_t depth) {
  const std::string remote(name);
  VEK_TRY(auto transport, open_checked_remote(repo, name, false));
  VEK_TRY(auto refs, transport->refs());
  std::vector<std::string> warnings;  // a clone has no one to show them to yet
  VEK_TRY(const bool unverified, take_policy(repo, refs, name, "vek clone --depth", warnings));
  VEK_TRY(auto policy, repo::current_policy(repo));
  const Policy* in_force = (policy && !unverified) ? &policy->policy : nullptr;

  const std::string bookmark = repo.config.bookmark;
  auto ref = std::find_if(refs.refs.begin(), refs.refs.end(), [&](const RemoteRef& r) { return r.name == bookmark; });
  if (ref == refs.refs.end()) return fail_msg(remote + " has no bookmark " + bookmark);
  if (ref->heads.empty()) return 0;

  VEK_TRY(const Hash checkpoint, take_checkpoint(repo, *transport, ref->heads, remote, bookmark));
  VEK_TRY(auto received, bring_levels(repo, *transport, ref->heads, depth, name));
  for (const Hash& h : ref->heads)
    if (!repo.store.contains(h)) return fail_msg("remote did not send head " + h.to_hex_prefix(12));
  auto state = repo.store.put_state(hash::sorted_unique(ref->heads));
  if (!state) return store_err(std::move(state.error()));
  if (*state != ref->state) return fail_msg("remote state " + ref->state.to_hex_prefix(12) + " does not match its heads");
  SignerIdentities signers(repo, *transport, refs);
  VEK_CHECK(signers.before_check(ref->attestation));
  VEK_CHECK(check_ref(repo, *ref, name, in_force));
  // Loads start from the checkpoint only once its heads are here and checked.
  VEK_CHECK(repo.adopt_checkpoint(bookmark, checkpoint));
  VEK_CHECK(bring_contents(repo, *transport, ref->heads, name));

  VEK_TRY(auto cur, repo.current_op());
  View view = cur.second.view;
  view.remotes[remote][bookmark] = *state;
  VEK_CHECK(repo.record_op(cur.first, "vek fetch " + remote + " --depth " + std::to_string(depth), std::move(view)));
  return received.size();
}

Result<std::uint64_t> deepen(Repo& repo, std::string_view remote, std::uint32_t depth) {
  const std::vector<Hash> boundary = repo.shallow_boundary();
  if (boundary.empty()) return 0;
  VEK_TRY(auto transport, open_remote(repo, remote));
  VEK_TRY(auto received, bring_levels(repo, *transport, boundary, depth, remote));
  return received.size();
}

}  // namespace vek::sync
