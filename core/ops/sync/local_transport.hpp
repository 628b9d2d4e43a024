#pragma once
// The transport to another repository on this machine, opened from its path: each operation
// calls the repository function the sync server's endpoint calls, and records pass as values.
#include <memory>
#include <optional>

#include "core/ops/sync/transport.hpp"
#include "core/repo/repo.hpp"

namespace vek::sync {

class LocalTransport final : public Transport {
 public:
  LocalTransport(Repo repo, std::optional<RepoId> caller) : repo_(std::move(repo)), caller_(caller) {}

  Result<RepoId> capabilities() override;
  Result<RefsReply> refs() override;
  Result<std::vector<Hash>> negotiate(const std::vector<Hash>& have, const std::vector<Hash>& want) override;
  Result<Bundle> fetch(const std::vector<Hash>& changes, std::optional<std::uint64_t> max_blob) override;
  // The other repository's bundle written a piece at a time and taken in as it is written.
  Result<std::vector<Hash>> fetch_into(Repo& repo, const std::vector<Hash>& changes,
                                       std::optional<std::uint64_t> max_blob, bool allow_missing_deps) override;
  Result<std::vector<BundleObject>> objects(const std::vector<Hash>& hashes) override;
  Result<Bundle> checkpoint(const std::vector<Hash>& heads) override;
  Result<std::vector<Hash>> shallow(const std::vector<Hash>& heads, std::uint32_t depth) override;
  Result<std::vector<PushResult>> push(Bundle bundle, std::vector<RefUpdate> updates,
                                       std::optional<SignedPolicy> policy, std::vector<TagRef> tags) override;

  Repo& repo() { return repo_; }

 private:
  Repo repo_;
  std::optional<RepoId> caller_;
};

}  // namespace vek::sync
