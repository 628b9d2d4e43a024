// Loading the state formed by a list of heads: from the workspace's cached state file, from the
// first checkpoint contained in it plus the changes recorded after it, or by adding every change
// to an empty state.
#include "core/repo/load.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "core/flat/index.hpp"
#include "core/flat/index_head.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/repo/state_cache.hpp"
#include "core/store/atomic.hpp"
#include "core/timings/timings.hpp"
#include "core/util/alongside.hpp"
#include "core/util/parallel.hpp"
#include "core/util/utf8.hpp"

namespace vek {

namespace stdfs = std::filesystem;

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

std::string unescape_name(std::string_view name) {
  std::string once;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 3) == "%2F") once += '/', i += 2;
    else once += name[i];
  }
  std::string out;
  for (std::size_t i = 0; i < once.size(); ++i) {
    if (std::string_view(once).substr(i, 3) == "%25") out += '%', i += 2;
    else out += once[i];
  }
  return out;
}

// One line per broken pointer file and process: a command that loads many states says it once.
void warn_corrupt_pointer(const std::filesystem::path& path) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::string shown = utf8::lossy(path.string());
  {
    std::lock_guard lock(mu);
    if (!warned.insert(shown).second) return;
  }
  std::string line = "warning: ignoring corrupt checkpoint pointer " + shown + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print_subtotal(std::string_view label, timings::Duration d) {
  timings::Total t{label};
  timings::add_to(t, d);
  std::string line = timings::format_line(label, t.seconds, t.nanos);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

namespace repo {

namespace {

// Not synced: a torn file fails its check and is rebuilt; a failure to write leaves the old file
// for the next load to reject.
void write_cache_file(Repo& repo, const State& state, std::span<const Hash> heads, const flat::IndexPieces& body) {
  std::vector<Hash> stored = state.heads_of(heads);
  std::sort(stored.begin(), stored.end());
  // Stretches of the file read before are passed a few megabytes at a time and their pages
  // given back behind, so that a large tree's cache is never all resident at once.
  constexpr std::size_t kStretch = std::size_t{4} << 20;
  auto in_stretches = [&](const ByteView& piece, const auto& use) {
    for (std::size_t at = 0; at < piece.size(); at += kStretch) {
      const ByteView part = piece.subspan(at, std::min(kStretch, piece.size() - at));
      if (!use(part)) return false;
      let_go_of_cache_pages(part);
    }
    return true;
  };
  // One pass: each stretch is hashed and written while its pages are in, and the check, which
  // the head holds before the body, is written over its place once the body is all written.
  // Hashing first and writing after faulted the stretches of the file read before in twice.
  const Bytes unchecked = flat::encode_index_head_checked(stored, Hash{});
  const std::size_t check_at = flat::index_heads_end(stored.size());
  const stdfs::path path = repo.state_index_path();
  stdfs::path tmp = path;
  tmp += ".tmp";
  fs::FileSystem& files = repo.file_system();
  auto write = [&]() -> fs::IoResult<void> {
    // The file this one replaces stays as the previous one when it was written for other
    // heads: going back to them (a checkout and back) then reads it instead of rebuilding.
    const auto had = cached_heads(files, path);
    const bool rotate = had && *had != stored;
    const stdfs::path previous = previous_state_path(repo);
    // The previous file it pushes out goes while this one is written: freeing a large file's
    // blocks can wait on the disk (where freed blocks are discarded at once, inside the rename
    // that frees them: tens of milliseconds for a large tree's file).
    util::Beside drop_previous;
    if (rotate) drop_previous.start(true, [&files, &previous] { (void)files.remove_file(previous); });
    if (auto made = files.create_dirs(path.parent_path(), store::kDirMode); !made) return made;
    auto f = files.create(tmp, store::kFileMode);
    if (!f) return std::unexpected(std::move(f.error()));
    if (auto a = (*f)->append(unchecked); !a) return a;
    hash::LeafHasher check;
    fs::IoResult<void> appended;
    std::uint64_t body_size = 0;
    for (const ByteView& piece : body.pieces)
      if (!in_stretches(piece, [&](ByteView part) {
            check.update(part);
            body_size += part.size();
            return (appended = (*f)->append(part)).has_value();
          }))
        return appended;
    std::vector<hash::PieceValue> leaves;
    const Hash sum = check.finalize(leaves);
    if (auto w = (*f)->write_at(check_at, sum.view()); !w) return w;
    if (auto c = (*f)->close(); !c) return c;
    drop_previous.finish();
    if (rotate) (void)files.rename(path, previous);
    if (auto placed = files.rename(tmp, path); !placed) return placed;
    // The leaves' values beside it, for queries that read a few stretches of the file.
    write_cache_pieces(repo, sum, body_size, leaves);
    return {};
  };
  if (!write()) (void)files.remove_file(tmp);
}

}  // namespace

void write_state_cache(Repo& repo, const State& state, std::span<const Hash> heads) {
  auto phase = timings::start("write: state index");
  // Written piece by piece: records unchanged since the file was read go from its mapping
  // straight to the new file, never copied into fresh memory first.
  auto body = flat::write_index_pieces(state);
  if (body) write_cache_file(repo, state, heads, *body);
}

void write_state_cache(Repo& repo, const State& state, std::span<const Hash> heads, const flat::IndexPieces& body) {
  auto phase = timings::start("write: state index");
  write_cache_file(repo, state, heads, body);
}

}  // namespace repo

namespace {

// The state from the cache file, and whether the file was written for exactly these heads.
Result<std::optional<repo::CachedState>> from_cache(Repo& repo, std::span<const Hash> heads, repo::CacheUse use) {
  auto phase = timings::start("load: state index");
  // No heads: the empty state, which taking a cached state down to it would cost a walk of
  // all its changes to give.
  if (heads.empty()) return std::optional<repo::CachedState>{};
  if (use == repo::CacheUse::Refresh) {
    // When the base moved on (a commit, a pull, a checkout), the changes between it and the
    // cached state are usually few: they are added to it or taken away from it instead of
    // replaying the whole history.
    return repo::cached_state(repo, heads, /*take_down=*/true);
  }
  return repo::cached_state(repo, heads);
}

}  // namespace

namespace repo {

Result<std::optional<State>> checkpoint_state(Repo& repo, const std::vector<Hash>& heads, bool history_only,
                                              const State* likely, const HashSet<Hash>* reached) {
  std::vector<std::string> names{repo.config.bookmark};
  // A pointer that does not decode is passed over with a warning rather than failing every
  // load: the other checkpoints, or a rebuild from the changes, still give the state.
  std::vector<std::string> corrupt;
  auto listed = repo.checkpoint_pointers(&corrupt);
  for (const std::string& file : corrupt) warn_corrupt_pointer(repo.repo_dir / "checkpoints" / file);
  for (auto& [file, id] : listed) {
    std::string name = unescape_name(file);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    auto found = repo.read_checkpoint(name);
    if (!found && repo::is_corrupt_checkpoint_pointer(found.error())) {
      warn_corrupt_pointer(repo.checkpoint_pointer_path(name));
      continue;
    }
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) continue;
    const Checkpoint& cp = (*found)->second;
    // A head the wanted state does not hold would stay unreached by the walk below.
    if (reached && !std::all_of(cp.heads.begin(), cp.heads.end(), [&](const Hash& h) { return reached->contains(h); }))
      continue;
    auto read_phase = timings::start("load: read checkpoint");
    auto payload = repo.read_object(cp.payload);
    read_phase.finish();
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto decode_phase = timings::start("load: decode checkpoint");
    RepoBlobSource blobs(repo);
    auto state =
        history_only ? State::load_checkpoint_for_history(*payload) : State::load_checkpoint(*payload, blobs);
    decode_phase.finish();
    if (!state) return std::unexpected(Error::from_object(std::move(state.error())));

    std::set<Hash> cp_heads(cp.heads.begin(), cp.heads.end());
    std::set<Hash> visited, reached;
    std::vector<Hash> stack(heads.begin(), heads.end());
    struct Read {
      Hash hash;
      Change change;
      std::vector<TextRef> refs;
    };
    std::vector<Read> delta;
    auto delta_phase = timings::start("load: read delta");
    // The changes `likely` holds beyond the checkpoint are read and decoded side by side first
    // (when it holds the checkpoint's heads: a checkpoint of another line of work would have
    // them read for nothing); the walk takes them from here, and reads anything else (or
    // anything that failed here, for its own error) one by one as before.
    HashMap<Hash, StreamedChange> prefetched;
    if (history_only && likely &&
        std::all_of(cp.heads.begin(), cp.heads.end(), [&](const Hash& h) { return likely->contains_change(h); })) {
      std::vector<Hash> wanted;
      for (const auto& [h, meta] : likely->changes)
        if (!state->contains_change(h)) wanted.push_back(h);
      auto bodies = repo.store.read_many(wanted);
      std::vector<std::optional<StreamedChange>> decoded(wanted.size());
      util::parallel_for(std::size_t{0}, wanted.size(), [&](std::size_t i) {
        if (!bodies[i] || bodies[i]->kind != ObjectKind::Change) return;
        auto streamed = Change::decode_streamed(bodies[i]->body, wanted[i]);
        if (streamed) decoded[i] = std::move(*streamed);
      });
      prefetched.reserve(wanted.size());
      for (std::size_t i = 0; i < wanted.size(); ++i)
        if (decoded[i]) prefetched.emplace(wanted[i], std::move(*decoded[i]));
    }
    while (!stack.empty()) {
      Hash h = stack.back();
      stack.pop_back();
      if (!visited.insert(h).second) continue;
      if (state->contains_change(h)) {
        if (cp_heads.contains(h)) reached.insert(h);
        continue;
      }
      Read read{h, {}, {}};
      if (auto pre = prefetched.find(h); pre != prefetched.end()) {
        read.change = std::move(pre->second.change);
        read.refs = std::move(pre->second.texts);
        prefetched.erase(pre);
      } else if (history_only) {
        // Read as the history-only load reads changes: their texts stay where they are stored.
        auto body = repo.store.get_typed(h, ObjectKind::Change);
        if (!body) return store_err(std::move(body.error()));
        auto streamed = Change::decode_streamed(*body, h);
        if (!streamed) return store_err(StoreError::corrupt(h, streamed.error().to_string()));
        read.change = std::move(streamed->change);
        read.refs = std::move(streamed->texts);
      } else {
        auto change = repo.store.get_change(h);
        if (!change) return store_err(std::move(change.error()));
        read.change = std::move(change->first);
      }
      for (const Hash& d : read.change.deps) stack.push_back(d);
      delta.push_back(std::move(read));
    }
    delta_phase.finish();
    if (reached.size() != cp_heads.size()) continue;
    auto apply_phase = timings::start("load: apply delta and validate");
    for (const Read& r : delta) state->apply_change(r.hash, r.change, r.refs);
    if (auto missing = state->missing_dependency())
      return std::unexpected(Error::state(missing->change, missing->dependency));
    return std::optional<State>(std::move(*state));
  }
  return std::optional<State>{};
}

Result<State> add_changes(Repo& repo, State state, std::span<const Hash> hashes, ChangeBodies* bodies) {
  auto phase = timings::start("load: read and add changes");
  const bool history = state.history_only();
  timings::Duration reading{}, fetching{}, applying{};
  const bool timed = timings::enabled();
  std::vector<Hash> work(hashes.begin(), hashes.end());
  std::set<Hash> seen;
  std::size_t kept_bytes = 0;
  while (!work.empty()) {
    Hash h = work.back();
    work.pop_back();
    if (!seen.insert(h).second) continue;
    auto t0 = timed ? timings::Clock::now() : timings::Instant{};
    Change change;
    std::vector<TextRef> refs;
    if (history) {
      auto body = repo.store.get_typed(h, ObjectKind::Change);
      if (timed) fetching += timings::Clock::now() - t0;
      if (!body) return store_err(std::move(body.error()));
      auto streamed = Change::decode_streamed(*body, h);
      if (!streamed) return store_err(StoreError::corrupt(h, streamed.error().to_string()));
      change = std::move(streamed->change);
      refs = std::move(streamed->texts);
      if (bodies && body->size() <= kKeptBodiesBytes - std::min(kept_bytes, kKeptBodiesBytes)) {
        kept_bytes += body->size();
        bodies->insert_or_assign(h, std::move(*body));
      }
    } else {
      auto got = repo.store.get_change(h);
      if (!got) return store_err(std::move(got.error()));
      change = std::move(got->first);
    }
    auto t1 = timed ? timings::Clock::now() : timings::Instant{};
    if (timed) reading += t1 - t0;
    for (const Hash& d : change.deps) work.push_back(d);
    state.apply_change(h, change, refs);
    if (timed) applying += timings::Clock::now() - t1;
  }
  if (timed) {
    print_subtotal("load:   of which reading", reading);
    print_subtotal("load:     of which fetching", fetching);
    print_subtotal("load:   of which applying", applying);
  }
  phase.finish();
  auto validate = timings::start("load: validate");
  if (auto missing = state.missing_dependency()) return std::unexpected(Error::state(missing->change, missing->dependency));
  return state;
}

Result<State> load_state(Repo& repo, const std::vector<Hash>& heads, const LoadOptions& options) {
  const CacheUse cache = options.history_only ? options.cache : CacheUse::Skip;
  std::optional<State> loaded;
  if (options.heads_of) options.heads_of->clear();
  if (cache != CacheUse::Skip) {
    auto cached = from_cache(repo, heads, cache);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (*cached) {
      if ((*cached)->previous && cache == CacheUse::Refresh) promote_previous_state(repo);
      if ((*cached)->exact && options.heads_of) *options.heads_of = std::move((*cached)->heads);
      if ((*cached)->exact || cache != CacheUse::Refresh) return std::move((*cached)->state);
      loaded.emplace(std::move((*cached)->state));
    }
  }
  if (!loaded && options.checkpoint) {
    auto from_checkpoint = checkpoint_state(repo, heads, options.history_only, nullptr, options.reached);
    if (!from_checkpoint) return std::unexpected(std::move(from_checkpoint.error()));
    if (*from_checkpoint) loaded.emplace(std::move(**from_checkpoint));
  }
  if (!loaded) {
    auto built = add_changes(repo, options.history_only ? State::new_history_only() : State::new_full(), heads,
                             options.bodies);
    if (!built) return built;
    loaded.emplace(std::move(*built));
  }
  if (cache == CacheUse::Refresh && options.write_cache) write_state_cache(repo, *loaded, heads);
  return std::move(*loaded);
}

}  // namespace repo

Result<void> Repo::load_file_graphs(State& state, std::span<const NodeId> nodes) {
  // The working copy's base, above all: the state commands load again and again.
  RepoBlobSource blobs(*this, RepoBlobSource::Kept::OfferAndKeep);
  if (auto r = state.load_graphs_of(nodes, blobs); !r) return std::unexpected(Error::from_object(std::move(r.error())));
  return {};
}

Result<void> Repo::load_all_file_graphs(State& state) {
  RepoBlobSource blobs(*this);
  if (auto r = state.load_graphs(blobs); !r) return std::unexpected(Error::from_object(std::move(r.error())));
  return {};
}

stdfs::path Repo::state_index_path() const { return repo_dir / "index" / ("state-" + workspace_id.to_hex()); }

}  // namespace vek
