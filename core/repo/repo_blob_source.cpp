#include "core/repo/repo_blob_source.hpp"

#include "core/repo/repo.hpp"

namespace vek {

Result<std::vector<Bytes>> RepoBlobSource::read_blobs(std::span<const Hash> blobs) {
  return repo_->read_blob_content(blobs);
}

StoreResult<std::shared_ptr<const store::ObjectView>> RepoBlobSource::view_object(const Hash& id) {
  return store::view_object(repo_->store, id);
}

}  // namespace vek
