/*
 * Stores and reads back the rendered text and sections of conflicted files, one file per node and
 * graph key. Writing goes through `write_checked_file`, which also prunes the node's directory,
 * and reading through `checked_body` before decoding. A failed read yields nothing, so callers
 * need no error path.
 */
#include "core/repo/kept_renders.hpp"

#include <unordered_set>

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
// The key is part of the name, so a file whose graph key changed looks for another name and does
// not find the older rendering.
std::string render_name(const Hash& key) { return key.to_hex() + ".render"; }

}  // namespace

std::optional<KeptRender> repo::read_kept_render(Repo& repo, const NodeId& node, const Hash& key) {
  auto file = repo.file_system().read_file(renders_dir(repo, node) / render_name(key));
  if (!file) return std::nullopt;
  // `body` is a view into `file`, so decoding has to happen while `file` is alive.
  auto body = repo::checked_body(ByteView(*file));
  if (!body) return std::nullopt;
  return KeptRender::decode(*body, node, key);
}

// Filters out what cannot be kept under a graph key: anything but a text file in conflict, a file
// without a built graph, or one with no key. The overload below does the writing.
bool repo::keep_render(Repo& repo, const State& state, const MaterializedFile& file) {
  if (file.kind != NodeKind::File || file.mode.opaque || file.content.kind != MaterializedContent::Kind::Text) return false;
  if (!sections_conflict(file.content.sections)) return false;
  if (state.deferred && state.deferred->contains(file.node)) return false;  // rendered from no graph
  if (!state.graphs.contains(file.node)) return false;
  const auto key = state.graph_key(file.node);
  if (!key) return false;
  return keep_render(repo, file.node, *key, file.content.bytes, file.content.sections);
}

bool repo::keep_render(Repo& repo, const NodeId& node, const Hash& key, ByteView bytes,
                       const std::vector<Section>& sections) {
  // Checked again because callers holding a graph outside any state come here directly.
  if (!sections_conflict(sections)) return false;
  const KeptRender kept{node, key, Bytes(bytes.begin(), bytes.end()), sections};
  return repo::write_checked_file(repo.file_system(), renders_dir(repo, node), render_name(key), kept.encode(),
                                  repo::kViewsPerFile);
}

// A node is left out of the result when nothing usable is kept for it, so an absent entry does not
// mean the file has no conflict.
std::unordered_map<NodeId, KeptRender> repo::read_conflicted_renders(
    Repo& repo, std::span<const std::pair<NodeId, std::string_view>> wanted) {
  std::unordered_map<NodeId, KeptRender> out;
  if (wanted.empty()) return out;
  auto listed = repo.file_system().list_dir(repo.repo_dir / "index" / "views");
  if (!listed || listed->empty()) return out;
  std::unordered_set<NodeId> present;
  for (const fs::DirEntry& e : *listed)
    if (auto node = NodeId::from_hex(e.name); node && e.is_dir) present.insert(*node);
  for (const auto& [node, hex] : wanted) {
    // When a node is wanted twice, the first rendering found for it stays.
    if (!present.contains(node) || out.contains(node)) continue;
    const auto key = Hash::from_hex(hex);
    if (!key) continue;
    auto kept = read_kept_render(repo, node, *key);
    if (kept && sections_conflict(kept->sections)) out.emplace(node, std::move(*kept));
  }
  return out;
}

}  // namespace vek
