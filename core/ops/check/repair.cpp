#include "core/ops/check/repair.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/error/try.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/state_object.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/repo/repo.hpp"

namespace vek::check {

namespace {

// Rounds of fetching and checking again: each round reaches the changes below those the last
// one brought back, so a missing stretch of history comes back a level per round at most.
constexpr int kRounds = 64;
// Changes asked for in one request.
constexpr std::size_t kChangesPerRequest = 1024;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// One round's fetching, against the ids the check asked for.
struct Fetcher {
  Repo& repo;
  sync::Transport& remote;
  std::unordered_set<Hash> wanted;
  std::uint64_t stored = 0;

  // Stores the object when this repository needs it: asked for, or a chunk of a blob asked for.
  Result<void> keep(ObjectKind kind, ByteView body) {
    const Hash id = hash::object_id(kind, body);
    if (!wanted.contains(id)) return {};
    if (kind == ObjectKind::Blob)
      if (auto blob = Blob::decode(body))
        for (const Hash& chunk : blob->chunks)
          if (!repo.store.contains(chunk)) wanted.insert(chunk);
    auto put = repo.store.put_repaired(kind, body);
    if (!put) return store_err(std::move(put.error()));
    if (*put) ++stored;
    return {};
  }

  // A change asked for, and what comes with it that this repository lacks: its text blobs and
  // their chunks, the blobs it replaces contents with, and its dependencies, asked for next.
  Result<void> keep_change(const Hash& id, ByteView body, std::vector<Hash>& next) {
    if (!wanted.contains(id)) return {};
    auto streamed = Change::decode_streamed(body, id);
    if (!streamed) return {};  // the id matched; what does not decode is the remote's fault
    for (const TextRef& t : streamed->texts)
      if (t.kind == TextRef::Kind::Blob && !repo.store.read_object(t.hash)) wanted.insert(t.hash);
    for (const Edit& e : streamed->change.edits)
      if (e.tag == Edit::Tag::Replace)
        for (const auto& content : {e.old_content, e.new_content})
          if (content && !repo.store.contains(*content) && !repo.lazy_source(*content)) wanted.insert(*content);
    for (const Hash& dep : streamed->change.deps)
      if (!repo.store.contains(dep)) {
        wanted.insert(dep);
        next.push_back(dep);
      }
    return keep(ObjectKind::Change, body);
  }

  // The changes, a request at a time; a request the remote refuses (it lacks one of them) is
  // asked again a change at a time, so that one it lacks does not keep back the others.
  Result<void> fetch_changes(std::vector<Hash> changes) {
    const std::vector<Hash> boundary = repo.shallow_boundary();
    std::unordered_set<Hash> asked;
    while (!changes.empty()) {
      std::vector<Hash> batch;
      while (!changes.empty() && batch.size() < kChangesPerRequest) {
        Hash h = changes.back();
        changes.pop_back();
        if (asked.insert(h).second && !std::binary_search(boundary.begin(), boundary.end(), h)) batch.push_back(h);
      }
      if (batch.empty()) continue;
      std::vector<Bundle> bundles;
      if (auto whole = remote.fetch(batch, std::nullopt)) {
        bundles.push_back(std::move(*whole));
      } else {
        for (const Hash& h : batch)
          if (auto one = remote.fetch({h}, std::nullopt)) bundles.push_back(std::move(*one));
      }
      std::vector<Hash> next;
      for (const Bundle& b : bundles) {
        // Objects first: a change's text blobs are wanted once the change is read.
        for (const StoredChange& c : b.stored_changes)
          VEK_CHECK(keep_change(hash::object_id(ObjectKind::Change, c.bytes), c.bytes, next));
        for (const ChangeEntry& c : b.changes) {
          const Bytes body = c.change.encode();
          VEK_CHECK(keep_change(hash::object_id(ObjectKind::Change, body), body, next));
        }
        for (const BundleObject& o : b.objects) VEK_CHECK(keep(o.kind, o.body));
        // A chunk can come before the blob that made it wanted: a second look takes it.
        for (const BundleObject& o : b.objects)
          if (o.kind == ObjectKind::Chunk) VEK_CHECK(keep(o.kind, o.body));
      }
      changes.insert(changes.end(), next.begin(), next.end());
    }
    return {};
  }

  // Blobs, chunks and anything else asked for by id; the remote sends a blob's chunks before it.
  Result<void> fetch_objects(const std::vector<Hash>& ids) {
    if (ids.empty()) return {};
    auto got = remote.objects(ids);
    if (!got) return {};  // a remote that will not send them has none of them for us
    for (int pass = 0; pass < 2; ++pass)
      for (const BundleObject& o : *got) VEK_CHECK(keep(o.kind, o.body));
    // Chunks of the blobs just taken that neither side sent yet.
    std::vector<Hash> chunks;
    for (const Hash& h : wanted)
      if (!repo.store.contains(h) && std::find(ids.begin(), ids.end(), h) == ids.end()) chunks.push_back(h);
    if (chunks.empty()) return {};
    std::sort(chunks.begin(), chunks.end());
    auto more = remote.objects(chunks);
    if (!more) return {};
    for (const BundleObject& o : *more) VEK_CHECK(keep(o.kind, o.body));
    return {};
  }

  // States and policies, which the remote names in its references: a state is stored again
  // from the heads a reference gives when they hash to the state asked for.
  Result<void> fetch_from_refs() {
    auto refs = remote.refs();
    if (!refs) return std::unexpected(std::move(refs.error()));
    for (const RemoteRef& r : refs->refs)
      if (wanted.contains(r.state)) VEK_CHECK(keep(ObjectKind::State, StateObject::encode(r.heads)));
    for (const TagRef& t : refs->tags)
      if (wanted.contains(t.state)) VEK_CHECK(keep(ObjectKind::State, StateObject::encode(t.heads)));
    if (refs->policy) VEK_CHECK(keep(ObjectKind::Policy, refs->policy->policy.to_cbor()));
    for (const SignedPolicy& p : refs->history) VEK_CHECK(keep(ObjectKind::Policy, p.policy.to_cbor()));
    return {};
  }
};

Result<std::uint64_t> fetch_lacking(Repo& repo, sync::Transport& remote, const FsckReport& report) {
  Fetcher f{repo, remote, {}, 0};
  f.wanted.insert(report.lacking_changes.begin(), report.lacking_changes.end());
  f.wanted.insert(report.lacking_objects.begin(), report.lacking_objects.end());
  VEK_CHECK(f.fetch_from_refs());
  VEK_CHECK(f.fetch_changes(report.lacking_changes));
  std::vector<Hash> objects;
  for (const Hash& h : f.wanted)
    if (!repo.store.read_object(h)) objects.push_back(h);
  std::sort(objects.begin(), objects.end());
  VEK_CHECK(f.fetch_objects(objects));
  return f.stored;
}

}  // namespace

std::optional<std::string> repair_remote(const Repo& repo, const std::optional<std::string>& named) {
  if (named) return named;
  const auto& urls = repo.config.remote_urls;
  if (urls.contains("origin")) return std::string("origin");
  if (urls.size() == 1) return urls.begin()->first;
  return std::nullopt;
}

Result<RepairOutcome> repair(Repo& repo, const std::optional<std::string>& remote) {
  RepairOutcome out;
  auto rebuilt = repo.store.rebuild_aside_indexes();
  if (!rebuilt) return store_err(std::move(rebuilt.error()));
  out.rebuilt = std::move(*rebuilt);
  VEK_TRY(out.report, fsck(repo));
  if (!remote) return out;
  std::unique_ptr<sync::Transport> transport;
  for (int round = 0; round < kRounds; ++round) {
    if (out.report.lacking_changes.empty() && out.report.lacking_objects.empty()) break;
    out.remote = *remote;
    if (!transport) {
      VEK_TRY(transport, sync::open_checked_remote(repo, *remote, false));
    }
    VEK_TRY(const std::uint64_t stored, fetch_lacking(repo, *transport, out.report));
    out.fetched += stored;
    VEK_TRY(out.report, fsck(repo));
    if (stored == 0) break;
  }
  return out;
}

}  // namespace vek::check
