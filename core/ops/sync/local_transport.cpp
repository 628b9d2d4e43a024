// The local transport: the other repository's own serving functions, called in this process.
#include "core/ops/sync/local_transport.hpp"

#include "core/error/try.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"
#include "core/ops/sync/fetch_into.hpp"
#include "core/repo/apply_push.hpp"
#include "core/repo/serve_stream.hpp"
#include "core/repo/lock.hpp"

namespace vek::sync {

namespace {
// Taken in the other repository's own directory, so that two processes pushing to the same
// repository meet on the same file.
constexpr const char* kPushLockName = "push.lock";
constexpr std::chrono::seconds kPushLockWait{60};
// Passed to the bundle stream as the size of one piece: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kPiece = 1 << 20;
}  // namespace

Result<RepoId> LocalTransport::capabilities() { return repo_.id(); }

Result<RefsReply> LocalTransport::refs() {
  auto reply = repo_.serve_refs();
  if (!reply) return reply;
  auto id = repo_.id();
  if (!id) return std::unexpected(std::move(id.error()));
  // The id is filled in here rather than by serve_refs, so a repository whose id can't be read
  // fails the whole call instead of answering refs without one.
  reply->repo_id = *id;
  return reply;
}

// The arguments change places: missing_changes takes the wanted heads first and the held ones
// second. Both are vectors of the same type, so the compiler would not notice a mix-up.
Result<std::vector<Hash>> LocalTransport::negotiate(const std::vector<Hash>& have, const std::vector<Hash>& want) {
  return repo_.missing_changes(want, have);
}

Result<Bundle> LocalTransport::fetch(const std::vector<Hash>& changes, std::optional<std::uint64_t> max_blob) {
  return repo_.build_bundle(changes, max_blob, true);
}

Result<std::vector<Hash>> LocalTransport::fetch_into(Repo& repo, const std::vector<Hash>& changes,
                                                     std::optional<std::uint64_t> max_blob, bool allow_missing_deps) {
  VEK_TRY(auto stream, BundleStream::for_fetch(repo_, changes, max_blob));
  // take_in supplies the reader and this callback drives it. `more` is tested only after the feed,
  // so the piece that comes with the final `false` still reaches the reader. Clearing `piece`
  // first keeps bytes already fed from being fed again, and an error from either side ends the
  // loop.
  return take_in(repo, allow_missing_deps, [&](BundleReader& reader) -> Result<void> {
    Bytes piece;
    for (bool more = true; more;) {
      piece.clear();
      VEK_TRY(more, stream.next(piece, kPiece));
      VEK_CHECK(reader.feed(piece));
    }
    return {};
  });
}

Result<std::vector<BundleObject>> LocalTransport::objects(const std::vector<Hash>& hashes) {
  return repo_.serve_objects(hashes);
}

Result<Bundle> LocalTransport::checkpoint(const std::vector<Hash>& heads) { return repo_.serve_checkpoint(heads); }

Result<std::vector<Hash>> LocalTransport::shallow(const std::vector<Hash>& heads, std::uint32_t depth) {
  return repo_.serve_shallow(heads, depth);
}

Result<std::vector<PushResult>> LocalTransport::push(Bundle bundle, std::vector<RefUpdate> updates,
                                                     std::optional<SignedPolicy> policy, std::vector<TagRef> tags) {
  // Pushes to one repository from several processes go one at a time, as a server takes them.
  VEK_TRY(auto lock, workspace::acquire_lock_file(repo_.file_system(), repo_.repo_dir / kPushLockName,
                                       "another push to this repository is under way", kPushLockWait));
  // A repository that never had an id takes the pusher's, as a server binds on the first push.
  if (repo_.is_unbound()) {
    // Checked under the push lock, so two first pushes can't both find the repository unbound and
    // bind different ids. Without a caller id the push fails before anything is applied.
    if (!caller_) return fail_msg("the remote is unbound and this client did not say which repository it is");
    VEK_CHECK(repo_.bind_id(*caller_));
  }
  // `lock` lives until the function returns, so it covers both the binding and the whole
  // application of the push.
  VEK_TRY(auto applied, repo::apply_push(repo_, std::move(bundle), std::move(updates), std::move(policy), std::move(tags)));
  return std::move(applied.results);
}

}  // namespace vek::sync
