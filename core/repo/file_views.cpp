#include "core/repo/file_views.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/repo/kept_files.hpp"
#include "core/repo/repo.hpp"
#include "core/state/materialize.hpp"
#include "core/store/atomic.hpp"

namespace vek {

std::filesystem::path repo::file_views_root(const Repo& repo) { return repo.repo_dir / "index" / "views"; }

namespace {

std::filesystem::path views_dir(const Repo& repo, const NodeId& node) { return repo::file_views_root(repo) / node.to_hex(); }

}  // namespace

std::optional<FileView> repo::read_file_view(Repo& repo, const NodeId& node, const Hash& key) {
  // Mapped from 16 KiB (views are only ever replaced by a rename, never written in place): the
  // view then reads its text where it lies, and the file's pages take no fresh memory.
  auto file = repo.file_system().map_file(views_dir(repo, node) / key.to_hex(), 16 * 1024);
  if (!file) return std::nullopt;
  auto held = std::make_shared<const fs::FileBytes>(std::move(*file));
  auto body = repo::checked_body(held->view());
  if (!body) return std::nullopt;
  return FileView::decode(*body, node, key, held);
}

namespace {

// The view of a rendered graph, written; none when it could not be made or written. The view
// reads the rendered text in place, and the text is written from there too: a long file's text
// was held three times over while its view was written.
std::optional<FileView> write_view(Repo& repo, const NodeId& node, const Hash& key, const FileGraph& graph,
                                   std::span<const Section> sections, ByteView bytes) {
  auto view = FileView::make_borrowing(node, key, graph, sections, bytes);
  if (!view || !repo::keep_made_view(repo, *view)) return std::nullopt;
  return view;
}

}  // namespace

bool repo::keep_made_view(Repo& repo, const FileView& view) {
  const Bytes head = view.encode_head();
  const ByteView body[] = {head, view.bytes()};
  // Written even over a file of that name: only a command that found no sound view there
  // makes one, so the one there is damaged and is replaced.
  return repo::write_checked_file(repo.file_system(), views_dir(repo, view.node()), view.key().to_hex(), body,
                                  repo::kViewsPerFile);
}

std::optional<repo::ViewToKeep> repo::view_to_keep(const State& state, const MaterializedFile& file) {
  if (file.kind != NodeKind::File || file.mode.opaque || file.content.kind != MaterializedContent::Kind::Text)
    return std::nullopt;
  if (state.deferred && state.deferred->contains(file.node)) return std::nullopt;
  auto it = state.graphs.find(file.node);
  if (it == state.graphs.end() || it->second->atoms().size() < kViewFromAtoms) return std::nullopt;
  const auto key = state.graph_key(file.node);
  if (!key) return std::nullopt;
  return ViewToKeep{file.node, *key, it->second, &file};
}

std::optional<FileView> repo::keep_view(Repo& repo, const ViewToKeep& view) {
  return write_view(repo, view.node, view.key, *view.graph, view.file->content.sections, view.file->content.bytes);
}

std::optional<FileView> repo::keep_file_view_made(Repo& repo, const State& state, const MaterializedFile& file) {
  auto view = view_to_keep(state, file);
  if (!view) return std::nullopt;
  return keep_view(repo, *view);
}

bool repo::keep_file_view(Repo& repo, const State& state, const MaterializedFile& file) {
  return keep_file_view_made(repo, state, file).has_value();
}

bool repo::keep_rendered_view(Repo& repo, const NodeId& node, const Hash& key, const FileGraph& graph,
                              std::span<const Section> sections, ByteView bytes) {
  return write_view(repo, node, key, graph, sections, bytes).has_value();
}

void repo::keep_file_views(Repo& repo, const State& state, std::span<const NodeId> nodes) {
  // Only a built graph's view is kept: with none (a first commit's state) there is nothing to
  // look for among the files.
  if (nodes.empty() || !state.deferred || state.graphs.empty()) return;
  const std::unordered_set<NodeId> wanted(nodes.begin(), nodes.end());
  auto [problems, entries] = state.tree_entries();
  std::size_t kept = 0;
  for (const auto& [path, e] : *entries) {
    if (kept == kMostViewsKept) return;
    if (e.kind != NodeKind::File || e.mode.opaque || !wanted.contains(e.node)) continue;
    if (state.deferred->contains(e.node) || !state.graphs.contains(e.node)) continue;
    auto it = state.graphs.find(e.node);
    if (it->second->atoms().size() < kViewFromAtoms) continue;  // not worth rendering for
    kept += keep_file_view(repo, state, state.materialize_file(e)) ? 1 : 0;
  }
}

void repo::forget_file_views(Repo& repo) {
  repo::remove_cache_tree(repo.file_system(), repo::file_views_root(repo));
}

}  // namespace vek
