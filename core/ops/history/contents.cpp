// What a change did and what a file holds: the state a change is compared in, and one file's
// content in a state.
#include <algorithm>
#include <optional>
#include <string>

#include "core/ops/history/history.hpp"
#include "core/flat/change_table.hpp"
#include "core/flat/index.hpp"
#include "core/flat/tree_section.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/repo/file_views.hpp"
#include "core/repo/state_cache.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/materialize.hpp"
#include "core/timings/timings.hpp"
#include "core/worktree/manifest.hpp"
#include "core/worktree/manifest_line.hpp"

namespace vek {

Result<std::pair<State, MaterializedState>> history::diff_states(Repo& repo, const Change& change) {
  auto state = repo::load_state(repo, change.deps, {.cache = repo::CacheUse::Read});
  if (!state) return std::unexpected(std::move(state.error()));
  NodeSet edited;
  std::vector<NodeId> edited_list;
  for (const Edit& e : change.edits)
    if (edited.insert(e.node).second) edited_list.push_back(e.node);
  RepoBlobSource blobs(repo);
  if (auto loaded = state->load_graphs_of(edited_list, blobs); !loaded)
    return std::unexpected(Error::from_object(std::move(loaded.error())));
  // Only the edited files are rendered; every other text file is listed by path alone.
  NodeSet skip;
  auto [problems, entries] = state->tree_entries();
  for (const auto& [path, entry] : *entries)
    if (entry.kind == NodeKind::File && !edited.contains(entry.node)) skip.insert(entry.node);
  MaterializedState view = state->materialize_except(skip);
  return std::pair<State, MaterializedState>{std::move(*state), std::move(view)};
}

namespace {

// The path's one line of the manifest, found in its text and parsed alone: every line the
// manifest holds names a graph key whose text hashes to its digest, so any such line is as good
// a proof as the whole parsed manifest. None when there is no line or more than one.
std::optional<Manifest> manifest_line_of(Repo& repo, std::string_view path) {
  if (path.empty() || path.find_first_of("\t\n\r") != std::string_view::npos) return std::nullopt;
  // Of a large manifest only the blocks the search passes over are read.
  auto file = repo.file_system().open_read(repo.manifest_path());
  if (!file) return std::nullopt;
  const auto line = find_manifest_line(**file, path);
  if (!line) return std::nullopt;
  return Manifest::parse(std::string_view(*line));
}

// The text the working copy holds for a file whose base graph has `key`: the manifest names
// that key for the file, whose bytes still hash to the digest recorded with it. None whenever
// that is not proven; the graph then says.
std::optional<Bytes> text_proven_by_manifest(Repo& repo, std::string_view path, const Hash& key) {
  auto line = manifest_line_of(repo, path);
  const ManifestEntry* m = line ? line->find(path) : nullptr;
  if (m == nullptr || m->content_hash || !m->graph_key || !key.is_hex(*m->graph_key)) return std::nullopt;
  auto bytes = repo.file_system().read_file(repo.root / std::string(path));
  if (!bytes || bytes->size() != m->size || !hash::blake3(*bytes).is_hex(m->digest)) return std::nullopt;
  return std::move(*bytes);
}

// The base's text of a file, read from the working copy when the file still holds it.
std::optional<Bytes> text_the_working_copy_holds(Repo& repo, const State& base, std::string_view path,
                                                 const TreeEntry& entry) {
  if (entry.kind != NodeKind::File || entry.mode.opaque) return std::nullopt;
  const auto key = base.graph_key(entry.node);
  if (!key) return std::nullopt;
  return text_proven_by_manifest(repo, path, *key);
}

// The same with the path's entry and graph key read in place from the cached state file, when
// it was written for exactly the base's heads: neither the tree nor the records are decoded
// (on a large tree decoding the stored tree alone cost most of the command), and of the file only
// the stretches read are checked, where the side file of its leaves serves.
std::optional<Bytes> base_text_from_cache_file(Repo& repo, std::span<const Hash> base_heads, std::string_view path) {
  auto file = repo::cache_file_in_parts(repo);
  if (!file || file->heads.empty()) return std::nullopt;
  const flat::ChangeTable* changes = file->change_table();
  if (changes == nullptr) return std::nullopt;
  // Written for exactly these heads: the file's heads are among them and the file's state holds
  // every one (a working-copy change also names changes below the heads whose lines it edits),
  // as every change of a state lies below its heads.
  // Both lists run to hundreds of heads on a long history: compared sorted, not each against all.
  std::vector<Hash> wanted(base_heads.begin(), base_heads.end());
  hash::sort_in_place(wanted);
  if (!std::is_sorted(file->heads.begin(), file->heads.end()) ||
      !std::includes(wanted.begin(), wanted.end(), file->heads.begin(), file->heads.end()))
    return std::nullopt;
  for (const Hash& h : base_heads)
    if (changes->find(h) >= changes->size()) return std::nullopt;
  const util::Vouch vouch = file->voucher();
  auto entry = flat::find_stored_view_entry(file->body, changes->end(), path, vouch);
  if (!entry || entry->kind != NodeKind::File || entry->mode.opaque) return std::nullopt;
  // The one record is found by a search of the record starts; an index without them is walked
  // (the whole file checked first).
  if (auto record = flat::find_index_record(file->body, changes->end(), entry->node, vouch))
    return text_proven_by_manifest(repo, path, Hash::from(record->last(32)));
  if (!file->vouch(file->body)) return std::nullopt;
  auto records = flat::read_index_deferred(file->body, changes->end(), file->owner);
  if (!records) return std::nullopt;
  std::optional<Hash> key = records->stored_key(entry->node);
  if (!key) {
    auto it = records->find(entry->node);
    if (it == records->end() || !it->second) return std::nullopt;
    key = state::record_key(entry->node, *it->second);
  }
  return text_proven_by_manifest(repo, path, *key);
}

}  // namespace

Result<Bytes> history::file_content(Repo& repo, std::string_view path, const std::optional<std::vector<Hash>>& heads) {
  std::vector<Hash> start;
  if (heads) {
    start = *heads;
  } else {
    auto wc = repo.working_copy_change();
    if (!wc) return std::unexpected(std::move(wc.error()));
    start = wc->second.deps;
  }
  // The file read and checked for the way in place serves the load too, unread again.
  std::optional<repo::KeepCacheFile> keep;
  if (!heads && !repo.bare) {
    keep.emplace(repo);
    if (auto held = base_text_from_cache_file(repo, start, path)) {
      timings::start("content: from the working copy, vouched for in place").finish();
      return std::move(*held);
    }
  }
  // One file is wanted: the tree and that file's graph are loaded, not the whole state.
  auto state = repo::load_state(repo, start, {.cache = repo::CacheUse::Read});
  if (!state) return std::unexpected(std::move(state.error()));
  auto [problems, entries] = state->tree_entries();
  auto it = entries->find(std::string(path));
  if (it == entries->end()) return fail_msg(std::string(path) + " is not in that state");
  if (!heads && !repo.bare)
    if (auto held = text_the_working_copy_holds(repo, *state, path, it->second)) {
      timings::start("content: from the working copy").finish();
      return std::move(*held);
    }
  const TreeEntry& entry = it->second;
  // A long-edited file's text is read from its kept view, without building its graph.
  if (entry.kind == NodeKind::File && !entry.mode.opaque && state->deferred && state->deferred->contains(entry.node))
    if (const auto key = state->graph_key(entry.node))
      if (auto view = repo::read_file_view(repo, entry.node, *key)) {
        timings::start("content: from a kept view").finish();
        return Bytes(view->bytes().begin(), view->bytes().end());
      }
  const NodeId nodes[] = {it->second.node};
  // The same file of the same state is asked for again and again (cat, blame): its graph is kept.
  RepoBlobSource blobs(repo, RepoBlobSource::Kept::OfferAndKeep);
  if (auto loaded = state->load_graphs_of(nodes, blobs); !loaded)
    return std::unexpected(Error::from_object(std::move(loaded.error())));
  MaterializedFile file = state->materialize_file(it->second);
  (void)repo::keep_file_view(repo, *state, file);
  switch (file.content.kind) {
    case MaterializedContent::Kind::Directory: return fail_msg(std::string(path) + " is a directory");
    case MaterializedContent::Kind::Text: return std::move(file.content.bytes);
    case MaterializedContent::Kind::Versions:
      if (file.content.versions.empty()) return Bytes{};
      return repo.read_object(file.content.versions.front());
  }
  return Bytes{};
}

}  // namespace vek
