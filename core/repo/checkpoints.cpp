// Checkpoint pointers under `.vek/checkpoints/`: storing a checkpoint of a loaded state,
// reading one back, listing them, and adopting one received from a peer.
#include "core/objects/checkpoint.hpp"
#include "core/worktree/path_locks.hpp"
#include "core/fs/files.hpp"
#include "core/repo/checkpoint_write.hpp"
#include "core/repo/repo.hpp"
#include "core/util/text.hpp"
#include "core/state/state.hpp"
#include "core/store/atomic.hpp"

namespace vek {

namespace stdfs = std::filesystem;

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// "", "." and ".." stay names that no pointer file can carry.
bool has_pointer_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

// Readers and writers both build the path here, so the escaping of a name has to agree between
// them. A caller must first reject names that has_pointer_name refuses, as this method doesn't
// check.
stdfs::path Repo::checkpoint_pointer_path(std::string_view name) const {
  return repo_dir / "checkpoints" / repo::escape_path_marker(name);
}

// Keeps absence apart from damage. An unusable name, a missing pointer file or an object the store
// doesn't hold all give an empty optional. Malformed pointer text, an object of another kind or a
// body that doesn't decode gives an error.
Result<std::optional<std::pair<Hash, Checkpoint>>> Repo::read_checkpoint(std::string_view name) {
  using Found = std::optional<std::pair<Hash, Checkpoint>>;
  if (!has_pointer_name(name)) return Found{};
  auto text = repo::read_file(checkpoint_pointer_path(name));
  if (!text) {
    // Only a file that isn't there counts as no checkpoint; any other read failure goes back to
    // the caller.
    if (text.error().kind == Error::Kind::Io && text.error().io().not_found()) return Found{};
    return std::unexpected(std::move(text.error()));
  }
  std::string_view hex = repo::trim(*text);
  // The length is tested after trimming, so a trailing newline does no harm, while 63 or 65
  // characters count as corrupt instead of absent.
  auto id = hex.size() == 64 ? Hash::from_hex(hex) : std::nullopt;
  if (!id) return fail_msg(std::string(repo::kCorruptCheckpointPointer));
  auto obj = store.read_object(*id);
  if (!obj) {
    if (obj.error().kind == StoreError::Kind::NotFound) return Found{};
    return store_err(std::move(obj.error()));
  }
  // A pointer naming something else is as broken as one naming nothing readable.
  if (obj->kind != ObjectKind::Checkpoint) return fail_msg(std::string(repo::kCorruptCheckpointPointer));
  auto cp = Checkpoint::decode(obj->body);
  if (!cp) return std::unexpected(Error::from_object(std::move(cp.error())));
  return Found{std::pair{*id, std::move(*cp)}};
}

namespace {

// The payload written by `write_payload` inside one batch scope, then the checkpoint object.
template <class WritePayload>
Result<Hash> store_object(Store& store, const State& state, const std::vector<Hash>& heads, WritePayload write_payload) {
  // The scope opens before the payload is written, so the payload and the object naming it belong
  // to one batch. finish() is reached only when both succeeded; its own failure is returned too,
  // so a caller never gets an id from an unfinished batch.
  auto scope = store.begin_batch();
  auto payload = write_payload();
  if (!payload) return std::unexpected(std::move(payload.error()));
  Checkpoint cp;
  // Order and repeats in the caller's list don't reach the encoded object: heads b, a, b are
  // stored as a, b.
  cp.heads = hash::sorted_unique(heads);
  // Counts the changes in the state, not its heads: five changes ending in two heads give 5.
  cp.count = state.changes.size();
  cp.payload = *payload;
  auto id = store.put(ObjectKind::Checkpoint, cp.encode());
  if (!id) return store_err(std::move(id.error()));
  if (auto done = scope.finish(); !done) return store_err(std::move(done.error()));
  return *id;
}

}  // namespace

Result<Hash> Repo::store_checkpoint_object(const State& state, const std::vector<Hash>& heads) {
  return store_object(store, state, heads, [&] { return write_checkpoint_payload(state); });
}

Result<Hash> repo::store_checkpoint_object(Repo& repo, const State& state, const std::vector<Hash>& heads,
                                           const State* base, CheckpointFiles* files,
                                           const GraphsStored& graphs_stored) {
  return store_object(repo.store, state, heads,
                      [&] { return write_checkpoint_payload(repo, state, base, files, graphs_stored); });
}

// The name is tested before the disk is touched, with the same test read_checkpoint uses, so no
// pointer is written that could not be read back by name. Whether the id exists is not checked
// here; callers establish that first.
Result<void> Repo::write_checkpoint_pointer(std::string_view name, const Hash& id) {
  if (!has_pointer_name(name)) return fail_msg("no checkpoint can be named \"" + std::string(name) + "\"");
  if (auto made = fs_->create_dirs(repo_dir / "checkpoints", store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  if (auto w = store::write_atomic(checkpoint_pointer_path(name), std::string_view(id.to_hex()), store::kFileMode, *fs_);
      !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

// If the pointer write fails, the error is returned although the checkpoint object is already in
// the store; it is then simply not reachable by this name.
Result<Hash> Repo::store_checkpoint(std::string_view name, const State& state, const std::vector<Hash>& heads) {
  auto id = store_checkpoint_object(state, heads);
  if (!id) return id;
  // The pointer follows the store writes, so it never names an object not handed to the store.
  if (auto w = write_checkpoint_pointer(name, *id); !w) return std::unexpected(std::move(w.error()));
  return id;
}

// Lists what can be read and never fails: without the directory the result is empty. Only the
// pointer text is examined, so a returned id may name an object the store lacks; read_checkpoint
// is what looks it up.
std::vector<std::pair<std::string, Hash>> Repo::checkpoint_pointers(std::vector<std::string>* corrupt) {
  std::vector<std::pair<std::string, Hash>> out;
  auto entries = fs_->list_dir(repo_dir / "checkpoints");
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::string name = stdfs::path(e.name).filename().string();
    // Names beginning with "." are temporary files of interrupted writes, not pointers.
    if (name.empty() || name.front() == '.') continue;
    auto text = repo::read_file(repo_dir / "checkpoints" / name);
    if (!text) continue;  // vanished meanwhile, or not a file
    std::string_view hex = repo::trim(*text);
    auto id = hex.size() == 64 ? Hash::from_hex(hex) : std::nullopt;
    if (!id) {
      if (corrupt) corrupt->push_back(std::move(name));
      continue;
    }
    out.emplace_back(std::move(name), *id);
  }
  return out;
}

// Two pointers to one checkpoint yield its id twice, and corrupt pointers are left out without
// notice because no list is passed for them.
std::vector<Hash> Repo::checkpoint_ids() {
  std::vector<Hash> out;
  for (auto& [name, id] : checkpoint_pointers()) out.push_back(id);
  return out;
}

Result<std::vector<Hash>> Repo::checkpoint_graph_blobs_of(const Checkpoint& cp) {
  auto payload = read_object(cp.payload);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto blobs = state::checkpoint_graph_blobs(*payload);
  if (!blobs) return std::unexpected(Error::from_object(std::move(blobs.error())));
  return std::move(*blobs);
}

// The object must already be in the store. It is decoded only to prove that it can be, and the
// result is dropped; the pointer is written last, so a failed check leaves any pointer of that
// name as it was.
Result<void> Repo::adopt_checkpoint(std::string_view name, const Hash& id) {
  auto body = store.get_typed(id, ObjectKind::Checkpoint);
  if (!body) return store_err(std::move(body.error()));
  if (auto cp = Checkpoint::decode(*body); !cp) return std::unexpected(Error::from_object(std::move(cp.error())));
  return write_checkpoint_pointer(name, id);
}

}  // namespace vek
