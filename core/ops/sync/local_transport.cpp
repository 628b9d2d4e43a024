// The local transport: the other repository's own serving functions, called in this process.
#include "core/ops/sync/local_transport.hpp"

#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"

namespace vek::sync {

Result<RepoId> LocalTransport::capabilities() { return repo_.id(); }

Result<RefsReply> LocalTransport::refs() {
  auto reply = repo_.serve_refs();
  if (!reply) return reply;
  auto id = repo_.id();
  if (!id) return std::unexpected(std::move(id.error()));
  reply->repo_id = *id;
  return reply;
}

Result<std::vector<Hash>> LocalTransport::negotiate(const std::vector<Hash>& have, const std::vector<Hash>& want) {
  return repo_.missing_changes(want, have);
}

Result<Bundle> LocalTransport::fetch(const std::vector<Hash>& changes, std::optional<std::uint64_t> max_blob) {
  return repo_.build_bundle(changes, max_blob, true);
}

Result<std::vector<BundleObject>> LocalTransport::objects(const std::vector<Hash>& hashes) {
  return repo_.serve_objects(hashes);
}

Result<Bundle> LocalTransport::checkpoint(const std::vector<Hash>& heads) { return repo_.serve_checkpoint(heads); }

Result<std::vector<Hash>> LocalTransport::shallow(const std::vector<Hash>& heads, std::uint32_t depth) {
  return repo_.serve_shallow(heads, depth);
}

Result<std::vector<PushResult>> LocalTransport::push(Bundle, std::vector<RefUpdate>, std::optional<SignedPolicy>,
                                                     std::vector<TagRef>) {
  // Applying a push is not part of this build; the remote is left exactly as it was.
  return fail_msg("pushing is not supported yet");
}

}  // namespace vek::sync
