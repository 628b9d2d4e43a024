#include "core/repo/kept_renders.hpp"

#include "core/repo/file_views.hpp"
#include "core/repo/kept_files.hpp"
#include "core/repo/repo.hpp"
#include "core/state/materialize.hpp"

namespace vek {

namespace {

// Beside the file's views: gc removes both, and the newest few of either stay.
std::filesystem::path renders_dir(const Repo& repo, const NodeId& node) {
  return repo.repo_dir / "index" / "views" / node.to_hex();
}
std::string render_name(const Hash& key) { return key.to_hex() + ".render"; }

}  // namespace

std::optional<KeptRender> repo::read_kept_render(Repo& repo, const NodeId& node, const Hash& key) {
  auto file = repo.file_system().read_file(renders_dir(repo, node) / render_name(key));
  if (!file) return std::nullopt;
  auto body = repo::checked_body(ByteView(*file));
  if (!body) return std::nullopt;
  return KeptRender::decode(*body, node, key);
}

bool repo::keep_render(Repo& repo, const State& state, const MaterializedFile& file) {
  if (file.kind != NodeKind::File || file.mode.opaque || file.content.kind != MaterializedContent::Kind::Text) return false;
  if (!sections_conflict(file.content.sections)) return false;
  if (state.deferred && state.deferred->contains(file.node)) return false;  // rendered from no graph
  if (!state.graphs.contains(file.node)) return false;
  const auto key = state.graph_key(file.node);
  if (!key) return false;
  const KeptRender kept{file.node, *key, file.content.bytes, file.content.sections};
  return repo::write_checked_file(repo.file_system(), renders_dir(repo, file.node), render_name(*key), kept.encode(),
                                  repo::kViewsPerFile);
}

}  // namespace vek
