// Loading the state formed by a list of heads: from a checkpoint when one applies, else by
// adding every change to an empty state; and the cached history-only state of the workspace.
#include <cstdio>
#include <set>

#include "core/flat/index.hpp"
#include "core/hash/hash.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"
#include "core/store/atomic.hpp"
#include "core/timings/timings.hpp"

namespace vek {

namespace stdfs = std::filesystem;

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

void print_subtotal(std::string_view label, timings::Duration d) {
  timings::Total t{label};
  timings::add_to(t, d);
  std::string line = timings::format_line(label, t.seconds, t.nanos);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void put_u32_le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The cache file, when its check holds and its body decodes: the state and the heads it was
// written for.
struct CacheFile {
  State state;
  std::vector<Hash> heads;
};

std::optional<CacheFile> read_cache(const std::shared_ptr<const Bytes>& owner) {
  const ByteView file(*owner);
  if (file.size() < 4) return std::nullopt;
  std::uint64_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint64_t{file[i]} << (8 * i);
  // Compared before multiplying: a count beyond the file's length is simply a miss.
  if (n > (file.size() - 4) / 32) return std::nullopt;
  std::size_t check_at = 4 + 32 * static_cast<std::size_t>(n);
  if (file.size() - check_at < 32) return std::nullopt;
  ByteView body = file.subspan(check_at + 32);
  Hash check;
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(check_at), 32, check.bytes.begin());
  if (hash::blake3(body) != check) return std::nullopt;
  auto state = flat::read_index(body, owner);
  if (!state) return std::nullopt;
  CacheFile out{std::move(*state), {}};
  out.heads.reserve(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    Hash h;
    std::copy_n(file.begin() + 4 + 32 * static_cast<std::ptrdiff_t>(i), 32, h.bytes.begin());
    out.heads.push_back(h);
  }
  return out;
}

// Whether the cache was written for exactly these heads.
bool written_for(const CacheFile& cache, std::span<const Hash> heads) {
  for (const Hash& h : heads)
    if (!cache.state.contains_change(h)) return false;
  std::vector<Hash> want = cache.state.heads_of(heads);
  std::sort(want.begin(), want.end());
  return want == cache.heads;
}

// The cached state grown to the state of `heads`, when the cached state is part of it: the
// changes above it are read and applied, as on top of a checkpoint. None when some head the
// cache was written for is not below the wanted heads (the cache is then no part of the state).
Result<std::optional<State>> extend_cache(Store& store, CacheFile& cache, std::span<const Hash> heads) {
  std::set<Hash> cache_heads(cache.heads.begin(), cache.heads.end());
  std::set<Hash> visited, reached;
  std::vector<Hash> stack(heads.begin(), heads.end());
  struct Read {
    Hash hash;
    Change change;
    std::vector<TextRef> refs;
  };
  std::vector<Read> delta;
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    if (!visited.insert(h).second) continue;
    if (cache.state.contains_change(h)) {
      if (cache_heads.contains(h)) reached.insert(h);
      continue;
    }
    auto body = store.get_typed(h, ObjectKind::Change);
    if (!body) return store_err(std::move(body.error()));
    auto streamed = Change::decode_streamed(*body, h);
    if (!streamed) return store_err(StoreError::corrupt(h, streamed.error().to_string()));
    for (const Hash& d : streamed->change.deps) stack.push_back(d);
    delta.push_back({h, std::move(streamed->change), std::move(streamed->texts)});
  }
  if (reached.size() != cache_heads.size()) return std::optional<State>{};
  for (const Read& r : delta) cache.state.apply_change(r.hash, r.change, r.refs);
  if (auto missing = cache.state.missing_dependency())
    return std::unexpected(Error::state(missing->change, missing->dependency));
  return std::optional<State>(std::move(cache.state));
}

}  // namespace


Result<State> Repo::add_changes(State state, std::span<const Hash> hashes) {
  auto phase = timings::start("load: read and add changes");
  const bool history = state.history_only();
  timings::Duration reading{}, fetching{}, applying{};
  const bool timed = timings::enabled();
  std::vector<Hash> work(hashes.begin(), hashes.end());
  std::set<Hash> seen;
  while (!work.empty()) {
    Hash h = work.back();
    work.pop_back();
    if (!seen.insert(h).second) continue;
    auto t0 = timed ? timings::Clock::now() : timings::Instant{};
    Change change;
    std::vector<TextRef> refs;
    if (history) {
      auto body = store.get_typed(h, ObjectKind::Change);
      if (timed) fetching += timings::Clock::now() - t0;
      if (!body) return store_err(std::move(body.error()));
      auto streamed = Change::decode_streamed(*body, h);
      if (!streamed) return store_err(StoreError::corrupt(h, streamed.error().to_string()));
      change = std::move(streamed->change);
      refs = std::move(streamed->texts);
    } else {
      auto got = store.get_change(h);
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

Result<State> Repo::load_history_state(const std::vector<Hash>& heads) {
  auto loaded = load_state(heads, true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) return std::move(**loaded);
  return add_changes(State::new_history_only(), heads);
}

Result<State> Repo::load_full_state(const std::vector<Hash>& heads) {
  auto loaded = load_state(heads, false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) return std::move(**loaded);
  return add_changes(State::new_full(), heads);
}

Result<State> Repo::build_full_state(const std::vector<Hash>& heads) { return add_changes(State::new_full(), heads); }

Result<void> Repo::load_file_graphs(State& state, std::span<const NodeId> nodes) {
  if (auto r = state.load_graphs_of(nodes, *this); !r) return std::unexpected(Error::from_object(std::move(r.error())));
  return {};
}

Result<void> Repo::load_all_file_graphs(State& state) {
  if (auto r = state.load_graphs(*this); !r) return std::unexpected(Error::from_object(std::move(r.error())));
  return {};
}

stdfs::path Repo::state_index_path() const { return repo_dir / "index" / ("state-" + workspace_id.to_hex()); }

Result<State> Repo::load_state_index(const std::vector<Hash>& heads) {
  const stdfs::path path = state_index_path();
  std::optional<State> rebuilt;
  {
    auto phase = timings::start("load: state index");
    if (auto file = fs_->read_file(path); file) {
      if (auto cache = read_cache(std::make_shared<const Bytes>(std::move(*file)))) {
        if (written_for(*cache, heads)) return std::move(cache->state);
        // The base moved on (a commit, a pull): the changes above the cached state are
        // usually few, so they are added to it instead of replaying the whole history.
        auto grown = extend_cache(store, *cache, heads);
        if (!grown) return std::unexpected(std::move(grown.error()));
        if (*grown) rebuilt.emplace(std::move(**grown));
      }
    }
  }
  if (!rebuilt) {
    auto loaded = load_history_state(heads);
    if (!loaded) return loaded;
    rebuilt.emplace(std::move(*loaded));
  }
  auto phase = timings::start("write: state index");
  // The cache is an optimisation: a failure to write it leaves the old file for the next
  // load to reject, and costs that load a rebuild.
  if (auto body = flat::write_index(*rebuilt)) {
    std::vector<Hash> stored = rebuilt->heads_of(heads);
    std::sort(stored.begin(), stored.end());
    // The head lines and the check go before the body; the body itself is not copied.
    Bytes head;
    head.reserve(4 + 32 * stored.size() + 32);
    put_u32_le(head, static_cast<std::uint32_t>(stored.size()));
    for (const Hash& h : stored) head.insert(head.end(), h.bytes.begin(), h.bytes.end());
    Hash check = hash::blake3(*body);
    head.insert(head.end(), check.bytes.begin(), check.bytes.end());
    stdfs::path tmp = path;
    tmp += ".tmp";
    // Not synced: a torn file fails its check and is rebuilt.
    auto write = [&]() -> fs::IoResult<void> {
      if (auto made = fs_->create_dirs(path.parent_path(), store::kDirMode); !made) return made;
      auto f = fs_->create(tmp, store::kFileMode);
      if (!f) return std::unexpected(std::move(f.error()));
      if (auto a = (*f)->append(head); !a) return a;
      if (auto a = (*f)->append(*body); !a) return a;
      if (auto c = (*f)->close(); !c) return c;
      return fs_->rename(tmp, path);
    };
    if (!write()) (void)fs_->remove_file(tmp);
  }
  return std::move(*rebuilt);
}

}  // namespace vek
