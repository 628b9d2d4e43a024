#include "core/repo/cache_rebase.hpp"

#include <functional>

#include "core/flat/index.hpp"
#include "core/hash/hash.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/state_cache.hpp"
#include "core/timings/timings.hpp"

namespace vek::repo {

namespace {

bool same_base(const GraphBase& a, const GraphBase& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == GraphBase::Kind::Blob) return a.blob == b.blob;
  if (a.kind == GraphBase::Kind::Inline) return a.value == b.value;
  return true;
}

// The state of the cache file's heads from a checkpoint they contain (history only), and
// whether it is written only when at most three quarters of the file's size.
struct Fresh {
  std::optional<State> state;
  bool only_smaller = true;
};

Fresh from_newest_checkpoint(Repo& repo, const std::vector<Hash>& heads) {
  auto from = checkpoint_state(repo, heads, /*history_only=*/true);
  return {from && *from ? std::move(*from) : std::optional<State>{}, true};
}

// Writes the file again from the state `fresh_of` gives for its heads, when that describes the
// same files (and is small enough, as it says).
bool rebase_with(Repo& repo, const std::function<Fresh(const std::vector<Hash>&)>& fresh_of) {
  auto phase = timings::start("write: state index from a checkpoint");
  auto file = checked_cache_file(repo);
  auto grown = file ? flat::read_index(file->body, file->owner) : objects::ObjResult<State>(State::new_history_only());
  if (!file || !grown) {
    // A file no load can use (it fails its check or does not decode: torn, or written by an
    // older version) goes: every command would map and check it only to build the state
    // another way.
    (void)repo.file_system().remove_file(repo.state_index_path());
    return false;
  }
  if (!grown->deferred) return false;
  Fresh from = fresh_of(file->heads);
  if (!from.state) return false;
  State& fresh = *from.state;
  // Both are the state of the file's heads; anything else and the file is left alone.
  if (!fresh.deferred || !fresh.graphs.empty() || fresh.changes.size() != grown->changes.size() ||
      fresh.deferred->size() != grown->deferred->size())
    return false;
  for (const auto& [node, record] : *fresh.deferred) {
    auto old = grown->deferred->find(node);
    if (old == grown->deferred->end() || !record != !old->second) return false;
    if (!record) continue;
    // The same graph either way: the key it was known by stays, so nothing that names the
    // graph by it (the manifest, the kept views) has to be made again.
    auto key = grown->deferred->stored_key(node);
    record->key.set(key ? *key : state::record_key(node, *old->second));
  }
  auto pieces = flat::write_index_pieces(fresh);
  if (!pieces || (from.only_smaller && pieces->size() * 4 > file->body.size() * 3)) return false;
  write_state_cache(repo, fresh, file->heads, *pieces);
  forget_kept_graphs_of(repo, [&](const NodeId& node) {
    auto now = fresh.deferred->find(node);
    auto old = grown->deferred->find(node);
    if (now == fresh.deferred->end() || old == grown->deferred->end() || !now->second || !old->second) return true;
    state::decode_stored(*now->second);
    state::decode_stored(*old->second);
    return !same_base(now->second->base, old->second->base);
  });
  return true;
}

}  // namespace

bool rebase_state_cache(Repo& repo) {
  return rebase_with(repo, [&](const std::vector<Hash>& heads) { return from_newest_checkpoint(repo, heads); });
}

bool rebase_state_cache(Repo& repo, const State& state, const std::vector<Hash>& heads, const CheckpointFiles& files) {
  return rebase_with(repo, [&](const std::vector<Hash>& file_heads) -> Fresh {
    if (hash::sorted_unique(file_heads) != hash::sorted_unique(heads)) return from_newest_checkpoint(repo, file_heads);
    // As loading the payload for history gives it, without reading it back.
    Fresh out{State::new_full(), false};
    State& fresh = *out.state;
    fresh.changes = state.changes;
    fresh.tree = state.tree;
    fresh.replaces = state.replaces;
    DeferredMap records;
    records.reserve(files.size());
    for (const auto& [node, base] : files) {
      auto record = std::make_shared<DeferredGraph>();
      record->base = base;
      records.insert_or_assign(node, std::move(record));
    }
    fresh.deferred = std::move(records);
    return out;
  });
}

}  // namespace vek::repo
