#pragma once
// The repository as the source of the blobs and changes a state's stored graphs are built from,
// and the place where graphs of long histories are kept between commands.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "core/state/blob_source.hpp"

namespace vek {

class Repo;
namespace fs {
class FileSystem;
}

class RepoBlobSource final : public BlobSource {
 public:
  // What the source does with kept graphs: offers them, offers and keeps what it builds (for
  // the states commands load again and again: the working copy's base), or neither.
  enum class Kept : std::uint8_t { Offer, OfferAndKeep, None };
  explicit RepoBlobSource(Repo& repo, Kept kept = Kept::Offer) : repo_(&repo), kept_(kept) {}
  [[nodiscard]] Result<std::vector<Bytes>> read_blobs(std::span<const Hash> blobs) override;
  [[nodiscard]] StoreResult<std::shared_ptr<const store::ObjectView>> view_object(const Hash& id) override;
  bool offers_kept_graphs() const override { return kept_ != Kept::None; }
  bool keeps_graphs() const override { return kept_ == Kept::OfferAndKeep; }
  std::vector<KeptName> kept_graphs(const NodeId& node) override;
  std::optional<KeptBytes> kept_graph(const NodeId& node, const KeptName& name) override;
  void keep_graph(const NodeId& node, const KeptName& name, ByteView encoded) override;

 private:
  Repo* repo_;
  Kept kept_ = Kept::Offer;
};

namespace repo {
// How many kept graphs of one file stay: the newest few cover a commit or two and a checkout
// back and forth.
inline constexpr std::size_t kKeptGraphsPerFile = 3;
// Removes every kept graph; what cannot be removed stays.
void forget_kept_graphs(Repo& repo);
// How many files have kept graphs or kept views (their directories), as listed now.
[[nodiscard]] std::size_t kept_cache_files(Repo& repo);
// Removes the kept graphs of the nodes that have any among `nodes` (their views stay: a view
// is named by the graph it renders, whatever the graph was built from).
void forget_kept_graphs_of(Repo& repo, const std::function<bool(const NodeId&)>& nodes);
// forget_kept_graphs_of in two steps: the directories of the nodes among `nodes` that have kept
// graphs, then their removal (the second touches nothing but the file system).
[[nodiscard]] std::vector<std::filesystem::path> kept_graph_dirs_of(Repo& repo,
                                                                    const std::function<bool(const NodeId&)>& nodes);
void remove_kept_graph_dirs(fs::FileSystem& files, std::span<const std::filesystem::path> dirs);
}  // namespace repo

}  // namespace vek
