// Garbage collection: marking every object something in the repository still refers to,
// pruning the rest once old enough, and repacking what remains into one pack.
#include "core/worktree/path_locks.hpp"
#include "core/repo/gc.hpp"
#include "core/repo/cache_rebase.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/side_file_ids.hpp"
#include "core/repo/state_cache.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "core/attest/attestation.hpp"
#include "core/flat/change_table.hpp"
#include "core/flat/index.hpp"
#include "core/attest/policy.hpp"
#include "core/identity/signature.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/change_marking.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/objects/state_object.hpp"
#include "core/fs/files.hpp"
#include "core/repo/repo.hpp"
#include "core/util/text.hpp"
#include "core/state/state.hpp"
#include "core/store/atomic.hpp"
#include "core/timings/timings.hpp"
#include "core/util/alongside.hpp"
#include "core/util/parallel.hpp"
#include "core/util/random.hpp"

namespace vek {

namespace stdfs = std::filesystem;

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }
std::unexpected<Error> object_err(ObjectError e) { return std::unexpected(Error::from_object(std::move(e))); }

constexpr int kGcPackLevel = 9;
constexpr std::string_view kSeals = "seals";
constexpr std::uint64_t kDayMs = 86'400'000;
// Files with kept graphs or views from which their removal runs beside gc's work.
constexpr std::size_t kCacheFilesBeside = 16;

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The time as the file system stamps files, which may lag the wall clock by a tick: an object
// written after this call is stamped no earlier than the file made here.
Result<fs::FileTime> file_system_now(fs::FileSystem& fs, const stdfs::path& dir) {
  stdfs::path marker = dir / (".gc-start-" + random::hex(8));
  auto file = fs.create(marker, store::kFileMode, true);
  if (!file) return std::unexpected(Error::from_io(std::move(file.error())));
  auto closed = (*file)->close();
  auto st = fs.stat(marker);
  (void)fs.remove_file(marker);
  if (!closed) return std::unexpected(Error::from_io(std::move(closed.error())));
  if (!st) return std::unexpected(Error::from_io(std::move(st.error())));
  if (!st->mtime) return fail_msg("the file system gives no modification times");
  return *st->mtime;
}

// The state caches gc gives back: the file each workspace's cache last replaced
// (`state-<id>.previous`, kept for a checkout and back), and every cache (and the side file of
// its leaves, `pieces-<id>`) of a workspace that is
// gone (forgotten: the current view names it no more and its directory no longer exists), which
// would otherwise keep its changes alive for good. Only caches: a load that misses one builds the
// state another way. Removed before marking, so that what only they named can go in this run.
void forget_spare_state_caches(Repo& repo) {
  fs::FileSystem& files = repo.file_system();
  // Without the current view no workspace can be called gone; the spare files still go.
  auto current = repo.current_view();
  const auto named = [&](const WorkspaceId& id) { return !current || current->workspaces.contains(id); };
  const stdfs::path dir = repo.repo_dir / "index";
  auto entries = files.list_dir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    bool previous = false, aside = false;
    if (name.starts_with("state-")) {
      name.remove_prefix(6);
      previous = name.ends_with(".previous");
      if (previous) name.remove_suffix(9);
    } else if (name.starts_with("pieces-")) {
      name.remove_prefix(7);  // the side file of a cache file: goes with its workspace
    } else if (name.starts_with("set-aside-")) {
      name.remove_prefix(10);
      aside = true;
    } else {
      continue;
    }
    auto id = name.size() == 32 ? WorkspaceId::from_hex(name) : std::nullopt;
    if (!id || e.is_dir != aside) continue;  // files being written (".tmp") are left alone
    const bool gone = !named(*id) && !files.is_directory(Repo::workspace_dir(repo.repo_dir, *id));
    if (!gone && !previous) continue;
    const stdfs::path path = dir / e.name;
    if (aside) {
      if (auto texts = files.list_dir(path))
        for (const auto& t : *texts) (void)files.remove_file(path / t.name);
      (void)files.remove_dir(path);
    } else {
      (void)files.remove_file(path);
    }
  }
}

// The reachable set and the work lists of one marking run.
struct Marker {
  // Objects read side by side at a time.
  static constexpr std::size_t kReadBatch = 256;

  Repo& repo;
  std::unordered_set<Hash> marked;
  std::vector<Hash> states, changes, policies, attestations;
  // Named but not stored, where the store should hold it; what a shallow clone stops at, and a
  // blob a partial clone left on its remote, are not missing. `unknown_below`: a missing change
  // or state, whose own references (dependencies, contents, heads) cannot be marked.
  std::vector<Hash> missing;
  bool unknown_below = false;
  std::unordered_set<Hash> shallow;
  bool partial = false;
  // The objects that have a signature file, or a seal list, as listed when marking began.
  repo::SideFileIds signed_ids, sealed_ids;

  // True when the hash was not marked before.
  bool mark(const Hash& h) { return marked.insert(h).second; }

  // Marks a blob and its chunks; a blob that cannot be read, or is not a blob, keeps only its
  // own hash. One that reads but does not decode is a corrupt store: the run stops.
  Result<void> mark_blob(const Hash& h) {
    mark(h);
    auto obj = repo.store.read_object(h);
    if (!obj && obj.error().kind == StoreError::Kind::NotFound && !partial && !repo.lazy_source(h))
      missing.push_back(h);
    if (!obj || obj->kind != ObjectKind::Blob) return {};
    auto blob = Blob::decode(obj->body);
    if (!blob) return object_err(std::move(blob.error()));
    for (const Hash& c : blob->chunks) mark(c);
    return {};
  }

  Result<void> mark_signers(const Hash& signed_object) {
    if (!signed_ids.may_exist(signed_object)) return {};
    auto sigs = repo.store.signatures<Signature>(signed_object);
    if (!sigs) return store_err(std::move(sigs.error()));
    for (const Signature& s : *sigs) mark(s.key);
    return {};
  }

  void take_view(const View& view, bool with_tags) {
    for (const auto& [name, state] : view.bookmarks) states.push_back(state);
    for (const auto& [id, change] : view.workspaces) changes.push_back(change);
    for (const auto& [remote, bookmarks] : view.remotes)
      for (const auto& [name, state] : bookmarks) states.push_back(state);
    if (view.policy) policies.push_back(*view.policy);
    // A tag named only by an older view is still a state the user can undo back to.
    if (with_tags)
      for (const auto& [name, state] : view.tags) states.push_back(state);
  }

  Result<void> mark_op_log(std::uint64_t cutoff_ms) {
    auto log = repo.op_log();
    if (!log) return std::unexpected(std::move(log.error()));
    bool first = true;
    for (const auto& [hash, op] : *log) {
      mark(hash);
      if (first || op.hlc.wall_ms >= cutoff_ms) take_view(op.view, true);
      first = false;
    }
    return {};
  }

  Result<void> mark_checkpoints() {
    for (const Hash& id : repo.checkpoint_ids()) {
      auto obj = repo.store.read_object(id);
      if (!obj || obj->kind != ObjectKind::Checkpoint) continue;
      mark(id);
      auto cp = Checkpoint::decode(obj->body);
      if (!cp) return object_err(std::move(cp.error()));
      if (auto r = mark_blob(cp->payload); !r) return r;
      auto graphs = repo.checkpoint_graph_blobs_of(*cp);
      if (!graphs) continue;
      for (const Hash& g : *graphs)
        if (auto r = mark_blob(g); !r) return r;
    }
    return {};
  }

  // The cached state of each workspace (`index/state-*`) names the graph blobs of the
  // checkpoint it was loaded from; that checkpoint may no longer have a pointer. A cache file
  // that does not pass its own check is never used by loads, so it keeps nothing alive.
  Result<void> mark_state_caches() {
    auto entries = repo.file_system().list_dir(repo.repo_dir / "index");
    if (!entries) return {};
    for (const auto& e : *entries) {
      std::string_view name = e.name;
      if (e.is_dir || !name.starts_with("state-") || name.ends_with(".tmp")) continue;
      auto file = repo::checked_cache_file_at(repo, repo.repo_dir / "index" / e.name);
      if (!file) continue;
      // Only the change hashes and the graph bases are wanted: they are read where they lie,
      // which spares decoding every record of a long history. A body they cannot be read
      // from that way is decoded whole, as loads would.
      if (const flat::ChangeTable* table = file->change_table()) {
        if (auto bases = flat::read_index_base_blobs(file->body, table->end())) {
          for (std::size_t i = 0; i < table->size(); ++i) changes.push_back(table->hash_at(i));
          changes.insert(changes.end(), file->heads.begin(), file->heads.end());
          for (const Hash& b : *bases)
            if (auto r = mark_blob(b); !r) return r;
          continue;
        }
      }
      if (auto r = mark_decoded_cache(*file); !r) return r;
    }
    return {};
  }

  Result<void> mark_decoded_cache(const repo::CheckedCacheFile& file) {
    auto state = flat::read_index(file.body);
    if (!state) return {};
    for (const auto& [change, meta] : state->changes) changes.push_back(change);
    changes.insert(changes.end(), file.heads.begin(), file.heads.end());
    if (!state->deferred) return {};
    for (const auto& [node, record] : *state->deferred)
      if (record->base.kind == GraphBase::Kind::Blob)
        if (auto r = mark_blob(record->base.blob); !r) return r;
    return {};
  }

  // A pointer file naming an attestation: none when there is no such file (a directory in
  // its place, as `attest/tags` is for a bookmark named "tags", is not one either).
  Result<std::optional<Hash>> attestation_pointer(const stdfs::path& path, std::string_view corrupt) {
    if (repo.file_system().is_directory(path)) return std::optional<Hash>{};
    auto text = repo::read_file(path);
    if (!text) {
      if (text.error().kind == Error::Kind::Io && text.error().io().not_found()) return std::optional<Hash>{};
      return std::unexpected(std::move(text.error()));
    }
    std::string_view hex = repo::trim(*text);
    auto id = hex.size() == 64 ? Hash::from_hex(hex) : std::nullopt;
    if (!id) return fail_msg(std::string(corrupt));
    auto body = repo.store.get_typed(*id, ObjectKind::Attest);
    if (!body) return store_err(std::move(body.error()));
    if (auto a = Attestation::from_cbor(*body); !a) return store_err(StoreError::from_object(std::move(a.error())));
    return std::optional<Hash>{*id};
  }

  Result<void> mark_tags() {
    auto cur = repo.current_op();
    if (!cur) return std::unexpected(std::move(cur.error()));
    for (const auto& [name, state] : cur->second.view.tags) {
      states.push_back(state);
      auto att = attestation_pointer(repo.repo_dir / "attest" / "tags" / repo::escape_path_marker(name),
                                     "corrupt tag attestation pointer");
      if (!att) return std::unexpected(std::move(att.error()));
      if (*att) attestations.push_back(**att);
    }
    return {};
  }

  Result<void> mark_bookmark_attestations() {
    auto view = repo.current_view();
    if (!view) return std::unexpected(std::move(view.error()));
    for (const auto& [name, state] : view->bookmarks) {
      auto att = attestation_pointer(repo.repo_dir / "attest" / repo::escape_path_marker(name), "corrupt attestation pointer");
      if (!att) return std::unexpected(std::move(att.error()));
      if (*att) attestations.push_back(**att);
    }
    return {};
  }

  // The policy history under `policies/` (every policy this repository recorded, served to
  // peers) and the revoke attestations that `revoked/` markers name. A file that does not hold
  // a hash keeps nothing; it is not the collector's to judge.
  Result<void> mark_trust_files() {
    for (std::string_view dir_name : {"policies", "revoked"}) {
      const stdfs::path dir = repo.repo_dir / std::string(dir_name);
      auto entries = repo.file_system().list_dir(dir);
      if (!entries) {
        if (entries.error().not_found()) continue;
        return std::unexpected(Error::from_io(fs::with_context(entries.error(), dir.string())));
      }
      for (const fs::DirEntry& e : *entries) {
        if (e.is_dir || store::is_temporary_name(e.name)) continue;
        auto text = repo::read_file(dir / e.name);
        if (!text) continue;
        std::string_view hex = repo::trim(*text);
        auto id = hex.size() == 64 ? Hash::from_hex(hex) : std::nullopt;
        if (!id) continue;
        if (dir_name == "revoked") {
          attestations.push_back(*id);
          continue;
        }
        auto obj = repo.store.read_object(*id);
        if (obj && obj->kind == ObjectKind::Policy) policies.push_back(*id);
      }
    }
    return {};
  }

  // The states are read side by side and decoded side by side; one that way fails is read
  // again as `Store::get_state` reads it, for its error.
  Result<void> expand_states() {
    std::vector<Hash> batch;
    for (const Hash& h : states)
      if (mark(h)) batch.push_back(h);
    // A batch's heads are listed before the next batch is read, so that no more than one
    // batch's lists are held at a time.
    for (std::size_t start = 0; start < batch.size(); start += kReadBatch) {
      const auto part = std::span<const Hash>(batch).subspan(start, std::min(kReadBatch, batch.size() - start));
      std::vector<std::optional<std::vector<Hash>>> heads(part.size());
      auto bodies = repo.store.read_many(part);
      util::parallel_for(std::size_t(0), part.size(), [&](std::size_t i) {
        if (!bodies[i] || bodies[i]->kind != ObjectKind::State) return;
        if (auto state = StateObject::decode(bodies[i]->body)) heads[i] = std::move(state->heads);
      });
      bodies.clear();
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (!heads[i]) {
          auto read = repo.store.get_state(part[i]);
          if (!read) {
            if (read.error().kind == StoreError::Kind::NotFound) {
              missing.push_back(part[i]);
              unknown_below = true;
              continue;
            }
            return store_err(std::move(read.error()));
          }
          heads[i] = std::move(*read);
        }
        changes.insert(changes.end(), heads[i]->begin(), heads[i]->end());
        heads[i].reset();
        if (changes.size() >= compact_at) drop_skipped_changes();
      }
    }
    return {};
  }

  // Every state lists most heads of the one before, so the change list gets thousands of
  // copies of each head. The list is taken from its end, and taking a change marks it: a copy
  // below a later one of the same hash, or one already marked, would be passed over when its
  // turn came. Dropping those changes nothing in the order the rest are taken in.
  // The copies already met are found in an open table of positions in the list (a node per
  // entry cost most of the time of a long history's states).
  std::size_t compact_at = kReadBatch * 64;
  void drop_skipped_changes() {
    std::size_t slots = 16;
    while (slots < changes.size() * 2) slots *= 2;
    std::vector<std::uint32_t> met(slots, 0);  // 0 for a free slot, else the list position plus one
    const std::size_t mask = slots - 1;
    std::size_t kept = changes.size();
    for (std::size_t i = changes.size(); i-- > 0;) {
      const Hash h = changes[i];
      if (marked.contains(h)) continue;
      std::size_t slot = std::hash<Hash>{}(h) & mask;
      bool again = false;
      for (; met[slot] != 0; slot = (slot + 1) & mask)
        if (changes[met[slot] - 1] == h) {
          again = true;
          break;
        }
      if (again) continue;
      changes[--kept] = h;
      met[slot] = static_cast<std::uint32_t>(kept + 1);
    }
    changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(kept));
    compact_at = std::max(kReadBatch * 64, changes.size() * 2);
  }

  Result<void> expand_policies() {
    for (const Hash& h : policies) {
      if (!mark(h)) continue;
      auto obj = repo.store.read_object(h);
      if (!obj) {
        if (obj.error().kind == StoreError::Kind::NotFound) {
          missing.push_back(h);
          continue;
        }
        return store_err(std::move(obj.error()));
      }
      if (obj->kind != ObjectKind::Policy)
        return store_err(StoreError::wrong_type(h, std::string(kind_name(obj->kind)), "policy"));
      auto policy = Policy::from_cbor(obj->body);
      if (!policy) return object_err(std::move(policy.error()));
      for (const Identity& id : policy->identities) mark(id.key_id());
      if (auto r = mark_signers(h); !r) return r;
    }
    return {};
  }

  // A change as marking needs it, with the text blobs read as `Store::get_change` reads them:
  // its inline lines are checked where they lie instead of being built (`decoded`, when it was
  // read ahead). Whatever that way refuses is read again the full way, so a bad change stops
  // the run with the full decoder's error.
  // A change read ahead, with the ids its text blobs' reading would give when they were all
  // read and checked then.
  struct ReadAhead {
    StreamedChange decoded;
    std::optional<std::vector<Hash>> texts;
  };

  StoreResult<std::pair<Change, std::vector<Hash>>> read_change(const Hash& h, std::optional<StreamedChange>& decoded,
                                                                std::optional<std::vector<Hash>>& texts) {
    if (decoded && texts) return std::pair{std::move(decoded->change), std::move(*texts)};
    if (decoded) {
      std::vector<Hash> read;
      std::optional<StoreError> slot;
      bool whole = true;
      for (const TextRef& t : decoded->texts)
        if (t.kind == TextRef::Kind::Blob && !repo.store.read_text_blob(read, slot, t.hash, t.line_count, t.form)) {
          whole = false;
          break;
        }
      if (whole) return std::pair{std::move(decoded->change), std::move(read)};
    }
    return repo.store.get_change(h);
  }

  // Changes are taken one at a time in the documented order (the last of the list first), so
  // that failures come in that order; their reading runs ahead of it. When the change taken
  // was not read ahead, it and up to kReadBatch - 1 other unmarked changes from the end of the
  // list are read side by side (as `read_many` reads) and decoded side by side, and kept until
  // taken. A change that way could not read or decode is read the full way when it is taken.
  // Its text blobs are read and checked side by side too; any that could not be are read
  // again, in turn, when it is taken.
  std::unordered_map<Hash, ReadAhead> ahead;

  void read_ahead(const Hash& first) {
    std::vector<Hash> batch{first};
    std::unordered_set<Hash> chosen{first};
    // Bounded, so that a list long with changes already marked is not walked again each time.
    const std::size_t scan = std::min(changes.size(), kReadBatch * 32);
    for (std::size_t i = 0; i < scan && batch.size() < kReadBatch; ++i) {
      const Hash& h = changes[changes.size() - 1 - i];
      if (!marked.contains(h) && !ahead.contains(h) && chosen.insert(h).second) batch.push_back(h);
    }
    auto bodies = repo.store.read_many(batch);
    std::vector<std::optional<ReadAhead>> decoded(batch.size());
    util::parallel_for(std::size_t(0), batch.size(), [&](std::size_t i) {
      if (!bodies[i] || bodies[i]->kind != ObjectKind::Change) return;
      auto streamed = objects::decode_checked_streamed(bodies[i]->body, batch[i]);
      if (!streamed) return;
      std::vector<Hash> texts;
      bool whole = true;
      for (const TextRef& t : streamed->texts) {
        if (t.kind != TextRef::Kind::Blob) continue;
        auto ids = repo.store.text_blob_ids_if_whole(t.hash, t.line_count, t.form);
        if (!ids) {
          whole = false;
          break;
        }
        texts.insert(texts.end(), ids->begin(), ids->end());
      }
      decoded[i].emplace(ReadAhead{std::move(*streamed), whole ? std::optional(std::move(texts)) : std::nullopt});
    });
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (decoded[i]) ahead.emplace(batch[i], std::move(*decoded[i]));
  }

  Result<void> expand_changes() {
    drop_skipped_changes();
    while (!changes.empty()) {
      const Hash h = changes.back();
      changes.pop_back();
      if (!mark(h)) continue;
      auto it = ahead.find(h);
      if (it == ahead.end()) {
        read_ahead(h);
        it = ahead.find(h);
      }
      std::optional<StreamedChange> decoded;
      std::optional<std::vector<Hash>> texts;
      if (it != ahead.end()) {
        decoded = std::move(it->second.decoded);
        texts = std::move(it->second.texts);
        ahead.erase(it);
      }
      if (auto r = take_change(h, decoded, texts); !r) return r;
    }
    return {};
  }

  Result<void> take_change(const Hash& h, std::optional<StreamedChange>& decoded,
                           std::optional<std::vector<Hash>>& texts_read) {
    auto got = read_change(h, decoded, texts_read);
    if (!got) {
      if (got.error().kind == StoreError::Kind::NotFound) {
        if (!shallow.contains(h)) {
          missing.push_back(h);
          unknown_below = true;
        }
        return {};
      }
      return store_err(std::move(got.error()));
    }
    const auto& [change, texts] = *got;
    for (const Hash& t : texts) mark(t);
    changes.insert(changes.end(), change.deps.begin(), change.deps.end());
    if (change.author != KeyId{}) mark(change.author);
    if (auto r = mark_signers(h); !r) return r;
    for (const Edit& e : change.edits) {
      if (e.tag != Edit::Tag::Replace) continue;
      for (const auto& content : {e.old_content, e.new_content})
        if (content)
          if (auto r = mark_blob(*content); !r) return r;
    }
    if (!sealed_ids.may_exist(h)) return {};
    auto seals = repo.store.read_index(kSeals, h);
    if (!seals) return store_err(std::move(seals.error()));
    attestations.insert(attestations.end(), seals->begin(), seals->end());
    return {};
  }

  Result<void> expand_attestations() {
    for (const Hash& h : attestations) {
      if (!mark(h)) continue;
      if (auto r = mark_signers(h); !r) return r;
    }
    return {};
  }
};

}  // namespace

namespace repo {

std::uint64_t retention_cutoff_ms(const Config& config) {
  const std::uint64_t retention = config.op_retention_days;
  const std::uint64_t now = now_ms();
  return retention > now / kDayMs ? 0 : now - retention * kDayMs;  // 0 rather than below the epoch
}

Result<std::vector<std::pair<Hash, Op>>> retained_ops(Repo& repo) {
  const std::uint64_t cutoff = retention_cutoff_ms(repo.config);
  auto log = repo.op_log();
  if (!log) return std::unexpected(std::move(log.error()));
  std::vector<std::pair<Hash, Op>> out;
  for (auto& entry : *log)
    if (out.empty() || entry.second.hlc.wall_ms >= cutoff) out.push_back(std::move(entry));
  return out;
}

}  // namespace repo

Result<std::unordered_set<Hash>> Repo::reachable_objects() {
  MarkGaps gaps;
  return reachable_objects(gaps);
}

Result<std::unordered_set<Hash>> Repo::reachable_objects(MarkGaps& gaps) {
  const std::uint64_t cutoff = repo::retention_cutoff_ms(config);

  Marker m{*this};
  {
    const std::vector<Hash> boundary = shallow_boundary();
    m.shallow.insert(boundary.begin(), boundary.end());
    m.partial = config.max_blob.has_value() || !config.filter_paths.empty();
  }
  {
    // Listed once, not tried per object. One written after the listing is missed as one written
    // after its object was taken always was; gc marks while holding the writers out.
    const Hash any{};
    m.signed_ids = repo::SideFileIds::list(*fs_, store.sig_path(any).parent_path().parent_path());
    m.sealed_ids = repo::SideFileIds::list(*fs_, store.index_path(kSeals, any).parent_path().parent_path());
  }
  {
    auto sub = timings::start("gc:   op log");
    if (auto r = m.mark_op_log(cutoff); !r) return std::unexpected(std::move(r.error()));
  }
  {
    auto sub = timings::start("gc:   checkpoints");
    if (auto r = m.mark_checkpoints(); !r) return std::unexpected(std::move(r.error()));
  }
  {
    auto sub = timings::start("gc:   state caches");
    if (auto r = m.mark_state_caches(); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = m.mark_tags(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = m.mark_bookmark_attestations(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = m.mark_trust_files(); !r) return std::unexpected(std::move(r.error()));
  {
    auto sub = timings::start("gc:   states");
    if (auto r = m.expand_states(); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = m.expand_policies(); !r) return std::unexpected(std::move(r.error()));
  {
    auto sub = timings::start("gc:   changes");
    if (auto r = m.expand_changes(); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = mark_receipt_objects(m.marked); !r) return std::unexpected(std::move(r.error()));
  if (auto r = m.expand_attestations(); !r) return std::unexpected(std::move(r.error()));
  gaps.missing = hash::sorted_unique(std::move(m.missing));
  gaps.unknown_below = m.unknown_below;
  return std::move(m.marked);
}

Result<GcReport> Repo::gc(bool now, std::chrono::milliseconds prune_wait) {
  GcReport report;
  // A pack left aside for its damaged index is made whole again first: left out of the mark, the
  // changes it holds would keep nothing they name, and the prune would take those objects.
  {
    auto rebuilt = store.rebuild_aside_indexes();
    if (!rebuilt) return store_err(std::move(rebuilt.error()));
    for (const RebuiltIndex& r : *rebuilt) {
      ++report.indexes_rebuilt;
      report.unreadable_bytes += r.unreadable_bytes;
    }
    if (!store.aside_packs().empty())
      return fail_msg(store.aside_packs().front().idx_path.string() +
                      " is damaged and could not be made again from its pack; nothing was pruned");
  }
  // The cached state, started again from the newest checkpoint, names no older checkpoint's
  // graphs: they can go once unreachable.
  repo::rebase_state_cache(*this);
  // Graphs kept to speed up builds, and their rendered views, are a cache: gc gives their space
  // back (the next build of a long-edited file keeps its graph again), and with it that of files
  // long gone. Removing them waits on the file system for each file (hundreds of megabytes of
  // views on a long history), so when there are many they go beside the mark and the repack,
  // which read none of them; a few go at the end, where a thread of their own measured slower.
  // What a command keeps meanwhile goes at the end too, as before.
  util::Beside forget_caches;
  if (repo::kept_cache_files(*this) >= kCacheFilesBeside)
    forget_caches.start(true, [this] { repo::forget_kept_graphs(*this); });
  // Prune only while no other command holds the store for writing (store.hpp, the writers'
  // lock): a command that stored or reused objects and has not recorded them yet keeps them,
  // --now included. When the writers do not finish soon, gc leaves pruning for another run.
  std::optional<std::pair<PackStats, std::size_t>> repacked;
  auto locked = store.lock_for_prune(prune_wait);
  if (!locked) return store_err(std::move(locked.error()));
  if (*locked) {
    struct Unlock {
      Store& s;
      ~Unlock() { s.unlock_prune(); }
    } unlock{store};
    // Space first: a disk that filled up is freed of what failed writes left and of loose
    // copies a pack already holds before anything new is written.
    auto temporaries = store.remove_temporaries();
    if (!temporaries) return store_err(std::move(temporaries.error()));
    report.temporaries = temporaries->first;
    auto redundant = store.remove_redundant_loose();
    if (!redundant) return store_err(std::move(redundant.error()));
    forget_spare_state_caches(*this);
    auto started = file_system_now(*fs_, repo_dir);
    if (!started) return std::unexpected(std::move(started.error()));
    // The mark checks most of what the repack then copies: noted, it is not checked twice.
    store.note_checked_reads();
    auto mark_phase = timings::start("gc: mark");
    MarkGaps gaps;
    auto reachable = reachable_objects(gaps);
    mark_phase.finish();
    if (!reachable) return std::unexpected(std::move(reachable.error()));
    report.missing = std::move(gaps.missing);
    report.reachable = reachable->size();
    if (gaps.unknown_below) {
      // A missing change or state hides what it names: a prune now could take the history below
      // it. Nothing goes until the missing objects are back.
      report.prune_held_back = true;
    } else {
      GracePeriod grace{now ? 0 : config.gc_grace_days * 86400, 0};
      auto prune_phase = timings::start("gc: prune");
      // A prune that rewrites packs writes the repack's pack itself, under the lock.
      auto pruned = store.prune_then_repack(*reachable, grace, *started, kGcPackLevel);
      prune_phase.finish();
      if (!pruned) return store_err(std::move(pruned.error()));
      report.pruned = pruned->pruned.pruned;
      report.pruned_bytes = pruned->pruned.bytes;
      report.deferred = pruned->pruned.deferred;
      repacked = std::move(pruned->repacked);
    }
  } else {
    report.prune_skipped = true;
  }
  // Repacking removes nothing that is not in the new pack, and a reader that misses an object
  // looks again in the packs present, so it needs no lock.
  if (!repacked) {
    auto repack_phase = timings::start("gc: repack");
    auto again = store.repack(kGcPackLevel);
    repack_phase.finish();
    if (!again) return store_err(std::move(again.error()));
    repacked = std::move(*again);
  }
  report.packed = repacked->first.objects;
  report.bytes_before = repacked->first.raw_bytes;
  report.bytes_after = repacked->first.stored_bytes;
  report.packs_merged = repacked->second;
  forget_caches.finish();
  repo::forget_kept_graphs(*this);
  return report;
}

}  // namespace vek
