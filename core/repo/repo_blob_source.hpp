#pragma once
// The repository as the source of the blobs and changes a state's stored graphs are built from.
#include "core/state/blob_source.hpp"

namespace vek {

class Repo;

class RepoBlobSource final : public BlobSource {
 public:
  explicit RepoBlobSource(Repo& repo) : repo_(&repo) {}
  [[nodiscard]] Result<std::vector<Bytes>> read_blobs(std::span<const Hash> blobs) override;
  [[nodiscard]] StoreResult<std::shared_ptr<const store::ObjectView>> view_object(const Hash& id) override;

 private:
  Repo* repo_;
};

}  // namespace vek
