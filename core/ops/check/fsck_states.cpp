// fsck's fourth phase: each bookmark's state is built, each checkpoint compared with a state
// rebuilt from the changes it names, and each reference and tag attestation verified.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/attest/attestation.hpp"
#include "core/cbor/cbor.hpp"
#include "core/fs/files.hpp"
#include "core/identity/identity.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/ops/check/fsck_run.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/tags.hpp"
#include "core/state/state.hpp"
#include "core/graph/file_graph.hpp"
#include "core/util/parallel.hpp"
#include "core/util/text.hpp"
#include "core/worktree/path_locks.hpp"

namespace vek::check {

namespace {

// At most this many file graphs are held at a time while a bookmark's state is checked.
constexpr std::size_t kGraphBatch = 2048;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// The repository's blobs and changes for one state's graphs, each change viewed once: the graphs
// are built a batch at a time, and every batch names the first change of a large tree (it holds
// every file's lines), which would otherwise be read, unpacked and hashed again for each. The
// views kept stop growing at a bound; past it a change is viewed anew as before.
class ViewOnceSource final : public BlobSource {
 public:
  explicit ViewOnceSource(Repo& repo) : inner_(repo, RepoBlobSource::Kept::None) {}
  [[nodiscard]] Result<std::vector<Bytes>> read_blobs(std::span<const Hash> blobs) override {
    return inner_.read_blobs(blobs);
  }
  [[nodiscard]] StoreResult<std::shared_ptr<const store::ObjectView>> view_object(const Hash& id) override {
    if (auto kept = views_.find(id); kept != views_.end()) return kept->second;
    auto view = inner_.view_object(id);
    if (view && kept_bytes_ + (*view)->body().size() <= kKeptBytes) {
      kept_bytes_ += (*view)->body().size();
      views_.emplace(id, *view);
    }
    return view;
  }

 private:
  static constexpr std::size_t kKeptBytes = std::size_t{256} << 20;
  RepoBlobSource inner_;
  std::unordered_map<Hash, std::shared_ptr<const store::ObjectView>> views_;
  std::size_t kept_bytes_ = 0;
};

// The history-only state of `heads` as repo::load_state gives it from the changes alone (no
// checkpoint, no cached state file): every change they reach added, in the loader's order, then
// every dependency checked present. A change phase 1 kept streamed is not read again for the
// first state that needs it.
Result<State> history_state(FsckRun& run, std::span<const Hash> heads) {
  Repo& repo = run.repo;
  State state = State::new_history_only();
  std::vector<Hash> work(heads.begin(), heads.end());
  std::unordered_set<Hash> seen;
  while (!work.empty()) {
    Hash h = work.back();
    work.pop_back();
    if (!seen.insert(h).second) continue;
    std::optional<StreamedChange> read;
    const StreamedChange* change = nullptr;
    if (auto kept = run.streamed.find(h); kept != run.streamed.end()) {
      change = &kept->second;
    } else {
      auto body = repo.store.get_typed(h, ObjectKind::Change);
      if (!body) return store_err(std::move(body.error()));
      auto streamed = Change::decode_streamed(*body, h);
      if (!streamed) return store_err(StoreError::corrupt(h, streamed.error().to_string()));
      change = &read.emplace(std::move(*streamed));
    }
    for (const Hash& d : change->change.deps) work.push_back(d);
    state.apply_change(h, change->change, change->texts);
    // The state holds what it needs of the change now: let it go, so the kept changes shrink
    // as the state grows. A later state that needs it reads it from the store.
    if (!read) run.streamed.erase(h);
  }
  if (auto missing = state.missing_dependency()) return std::unexpected(Error::state(missing->change, missing->dependency));
  return state;
}

Result<void> build_bookmark_state(FsckRun& run, const std::vector<Hash>& heads) {
  Repo& repo = run.repo;
  // From the changes themselves, never a checkpoint or the cached state file: those are checked
  // on their own, and the state is what the changes form.
  auto loaded = history_state(run, heads);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  State& state = *loaded;
  std::vector<NodeId> nodes;
  if (state.deferred)
    for (const auto& [node, record] : *state.deferred) nodes.push_back(node);
  // Built from the stored records, never from graphs kept by earlier commands: those are what
  // is being checked.
  ViewOnceSource source(repo);
  for (std::size_t at = 0; at < nodes.size(); at += kGraphBatch) {
    std::size_t n = std::min(kGraphBatch, nodes.size() - at);
    auto graphs = state.read_graphs_of(std::span<const NodeId>(nodes).subspan(at, n), source);
    if (!graphs) return std::unexpected(Error::from_object(std::move(graphs.error())));
  }
  return {};
}

// A payload blob's content from this store alone: fsck never asks a remote for anything.
Result<Bytes> read_local_blob(Repo& repo, const Hash& id) {
  auto obj = repo.store.read_object(id);
  if (!obj) return store_err(std::move(obj.error()));
  if (obj->kind != ObjectKind::Blob)
    return store_err(StoreError::wrong_type(id, std::string(kind_name(obj->kind)), "blob"));
  auto blob = Blob::decode(obj->body);
  if (!blob) return std::unexpected(Error::from_object(std::move(blob.error())));
  Bytes out;
  out.reserve(blob->join_capacity());
  for (const Hash& c : blob->chunks) {
    auto chunk = repo.store.read_object(c);
    if (!chunk) return store_err(std::move(chunk.error()));
    if (chunk->kind != ObjectKind::Chunk)
      return store_err(StoreError::wrong_type(c, std::string(kind_name(chunk->kind)), "chunk"));
    out.insert(out.end(), chunk->body.begin(), chunk->body.end());
  }
  return out;
}

std::optional<std::uint64_t> payload_version(ByteView payload) {
  auto value = cbor::decode(payload);
  if (!value || !value->is_map()) return std::nullopt;
  auto it = value->as_map().find(0);
  if (it == value->as_map().end() || !it->second.is_uint()) return std::nullopt;
  return it->second.as_uint();
}

// The payload a checkpoint of `heads` holds, in the given format, from the changes alone. The
// second format is encoded from a history-only state whose graphs are built and encoded a
// batch at a time, as a checkpoint is written, so a large tree never holds every graph at once.
Result<Bytes> rebuilt_payload(FsckRun& run, const std::vector<Hash>& heads, std::optional<std::uint64_t> version) {
  Repo& repo = run.repo;
  if (version != 2) {
    auto full = repo::add_changes(repo, State::new_full(), heads);
    if (!full) return std::unexpected(std::move(full.error()));
    return full->encode_checkpoint_v1();
  }
  auto state = history_state(run, heads);
  if (!state) return std::unexpected(std::move(state.error()));
  std::vector<NodeId> nodes;
  for (const auto& [node, graph] : state->graphs) nodes.push_back(node);
  if (state->deferred)
    for (const auto& [node, record] : *state->deferred)
      if (!state->graphs.contains(node)) nodes.push_back(node);
  std::sort(nodes.begin(), nodes.end());
  ViewOnceSource source(repo);
  std::vector<cbor::Value> entries;
  entries.reserve(nodes.size());
  for (std::size_t from = 0; from < nodes.size(); from += kGraphBatch) {
    const std::size_t to = std::min(nodes.size(), from + kGraphBatch);
    std::vector<NodeId> unbuilt;
    for (std::size_t i = from; i < to; ++i)
      if (!state->graphs.contains(nodes[i])) unbuilt.push_back(nodes[i]);
    auto built = state->read_graphs_of(unbuilt, source);
    if (!built) return std::unexpected(Error::from_object(std::move(built.error())));
    std::vector<EncodedGraph> encoded;
    std::vector<const FileGraph*> graphs;
    std::size_t next_built = 0;
    for (std::size_t i = from; i < to; ++i) {
      auto loaded = state->graphs.find(nodes[i]);
      graphs.push_back(loaded != state->graphs.end() ? loaded->second.get() : &(*built)[next_built++].second);
      encoded.emplace_back(nodes[i], Bytes{});
    }
    util::parallel_for(std::size_t{0}, encoded.size(), [&](std::size_t k) { graphs[k]->encode_to(encoded[k].second); });
    for (cbor::Value& entry : state::checkpoint_file_entries(encoded)) entries.push_back(std::move(entry));
  }
  return state->encode_checkpoint_v2_entries(entries);
}

// Whether every graph blob the payload names is stored whole, chunks included.
bool graph_blobs_present(Repo& repo, ByteView payload) {
  auto blobs = state::checkpoint_graph_blobs(payload);
  if (!blobs) return false;
  for (const Hash& b : *blobs) {
    auto obj = repo.store.read_object(b);
    if (!obj || obj->kind != ObjectKind::Blob) return false;
    auto blob = Blob::decode(obj->body);
    if (!blob) return false;
    for (const Hash& c : blob->chunks)
      if (!repo.store.contains(c)) return false;
  }
  return true;
}

void check_checkpoint(FsckRun& run, const Hash& id, bool shallow) {
  Repo& repo = run.repo;
  ++run.report.checkpoints;
  auto obj = repo.store.read_object(id);
  if (!obj) {
    if (obj.error().kind == StoreError::Kind::NotFound)
      run.warning("checkpoint pointer names a missing checkpoint; it will be rewritten", id);
    return;  // any other failure: phase 1 reported it
  }
  if (obj->kind != ObjectKind::Checkpoint) {
    // Loading a state through this pointer fails, so it is no silent pass.
    run.error("checkpoint pointer names a " + std::string(kind_name(obj->kind)) + " object, not a checkpoint", id);
    return;
  }
  auto cp = Checkpoint::decode(obj->body);
  if (!cp) return;  // phase 1 reported it
  auto payload = read_local_blob(repo, cp->payload);
  if (!payload) {
    run.error("checkpoint payload unreadable: " + payload.error().to_string(), id);
    return;
  }
  // A payload equal to the encoding of the state its changes form decodes, being that
  // encoding; the decoder runs only on a payload that is not, or that cannot be compared.
  auto decodes = [&]() {
    RepoBlobSource source(repo, RepoBlobSource::Kept::None);
    auto decoded = State::load_checkpoint(*payload, source);
    if (decoded) return true;
    run.error("checkpoint payload does not decode: " + Error::from_object(std::move(decoded.error())).to_string(), id);
    return false;
  };
  if (shallow) {
    decodes();
    return;
  }
  auto again = rebuilt_payload(run, cp->heads, payload_version(*payload));
  if (!again) {
    if (decodes())
      run.error("checkpoint names changes that do not form a state: " + again.error().to_string(), id);
    return;
  }
  if (*again != *payload) {
    if (decodes()) run.error("checkpoint disagrees with the changes it names", id);
  } else if (!graph_blobs_present(repo, *payload)) {
    decodes();  // it names a graph blob the store cannot give
  }
}

// The attestation a bookmark's pointer file names; none without a pointer. A pointer that is
// there but leads nowhere is the error.
Result<std::optional<Hash>> bookmark_attestation(Repo& repo, const std::string& name) {
  auto text = repo::read_file(repo.repo_dir / "attest" / repo::escape_path_marker(name));
  if (!text) {
    if (text.error().kind == Error::Kind::Io && text.error().io().not_found()) return std::optional<Hash>{};
    if (repo.file_system().is_directory(repo.repo_dir / "attest" / repo::escape_path_marker(name)))
      return std::optional<Hash>{};  // `attest/tags` and the like
    return std::unexpected(std::move(text.error()));
  }
  std::string_view hex = repo::trim(*text);
  auto id = hex.size() == 64 ? Hash::from_hex(hex) : std::nullopt;
  if (!id) return fail_msg("the pointer does not hold an object reference");
  auto att = repo.store.get_record<Attestation>(*id, ObjectKind::Attest);
  if (!att) return store_err(std::move(att.error()));
  return std::optional<Hash>{*id};
}

Result<void> check_attestation(FsckRun& run, const Hash& id, const std::string& label) {
  Repo& repo = run.repo;
  ++run.report.attestations;
  auto sigs = repo.store.signatures<Signature>(id);
  if (!sigs) return store_err(std::move(sigs.error()));
  if (sigs->empty()) run.warning("attestation for " + label + " is unsigned", id);
  for (const Signature& sig : *sigs) {
    auto signer = repo.store.get_identity(sig.key);
    if (!signer) {
      run.warning("attestation for " + label + " is signed by " + sig.key.to_hex_prefix(12) +
                      ", whose identity is not stored",
                  id);
      continue;
    }
    if (auto ok = signer->verify(sig, SigningDomain::Attest, id); !ok)
      run.error("attestation for " + label + " has a bad signature: " + std::string(to_string(ok.error())), id);
  }
  return {};
}

}  // namespace

Result<void> fsck_states_and_checkpoints(FsckRun& run) {
  Repo& repo = run.repo;
  auto current = repo.current_op();
  if (!current) return {};  // phase 3 reported it
  const View& view = current->second.view;
  const bool shallow = !repo.shallow_boundary().empty();

  if (!shallow) {
    for (const auto& [name, state_hash] : view.bookmarks) {
      if (!run.checked_states.insert(state_hash).second) continue;
      auto heads = repo.store.get_state(state_hash);
      if (!heads) continue;  // phase 3 reported it
      // Once phase 3 found objects missing or damaged, a state that does not build is most
      // likely what they cost: what brings them back mends it too.
      if (auto built = build_bookmark_state(run, *heads); !built)
        run.error("bookmark " + name + " does not form a valid state: " + built.error().to_string(), state_hash,
                  run.lacking_changes.empty() && run.lacking_objects.empty() ? FsckRemedy::None : FsckRemedy::Fetch);
    }
  }

  std::vector<std::string> corrupt;
  auto pointers = repo.checkpoint_pointers(&corrupt);
  for (const std::string& name : corrupt) {
    ++run.report.checkpoints;
    // Loading skips such a pointer with a warning; the next checkpoint written replaces it.
    run.warning("checkpoint pointer " + name + " does not hold an object reference; it will be rewritten",
                std::nullopt);
  }
  for (const auto& [name, id] : pointers) check_checkpoint(run, id, shallow);

  std::vector<std::pair<Hash, std::string>> attestations;
  for (const auto& [name, state] : view.bookmarks) {
    auto att = bookmark_attestation(repo, name);
    if (!att)
      run.error("attestation pointer of bookmark " + name + " does not resolve: " + att.error().to_string(),
                std::nullopt);
    else if (*att)
      attestations.emplace_back(**att, "bookmark " + name);
  }
  for (const auto& [name, state] : view.tags) {
    auto att = repo.tag_attestation(name);
    if (!att)
      run.error("attestation pointer of tag " + name + " does not resolve: " + att.error().to_string(), std::nullopt);
    else if (*att)
      attestations.emplace_back((*att)->id, "tag " + name);
  }
  for (const auto& [id, label] : attestations)
    if (auto r = check_attestation(run, id, label); !r) return r;
  return {};
}

}  // namespace vek::check
