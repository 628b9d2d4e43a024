#pragma once
// The repository as the source of the blobs and changes a state's stored graphs are built from,
// and the place where graphs of long histories are kept between commands.
#include "core/state/blob_source.hpp"

namespace vek {

class Repo;

class RepoBlobSource final : public BlobSource {
 public:
  explicit RepoBlobSource(Repo& repo) : repo_(&repo) {}
  [[nodiscard]] Result<std::vector<Bytes>> read_blobs(std::span<const Hash> blobs) override;
  [[nodiscard]] StoreResult<std::shared_ptr<const store::ObjectView>> view_object(const Hash& id) override;
  std::vector<Hash> kept_graph_keys(const NodeId& node) override;
  std::optional<Bytes> kept_graph(const NodeId& node, const Hash& key) override;
  void keep_graph(const NodeId& node, const Hash& key, ByteView encoded) override;

 private:
  Repo* repo_;
};

namespace repo {
// How many kept graphs of one file stay: the newest few cover a commit or two and a checkout
// back and forth.
inline constexpr std::size_t kKeptGraphsPerFile = 3;
// Removes every kept graph; what cannot be removed stays.
void forget_kept_graphs(Repo& repo);
}  // namespace repo

}  // namespace vek
