// Loading the state formed by a list of heads: from a checkpoint when one applies, else by
// adding every change to an empty state; and the cached history-only state of the workspace.
#include <cstdio>
#include <set>

#include "core/flat/index.hpp"
#include "core/hash/hash.hpp"
#include "core/repo/load_below.hpp"
#include "core/repo/blob_source.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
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
  RepoBlobSource blobs(*this);
  if (auto r = state.load_graphs_of(nodes, blobs); !r) return std::unexpected(Error::from_object(std::move(r.error())));
  return {};
}

Result<void> Repo::load_all_file_graphs(State& state) {
  RepoBlobSource blobs(*this);
  if (auto r = state.load_graphs(blobs); !r) return std::unexpected(Error::from_object(std::move(r.error())));
  return {};
}

stdfs::path Repo::state_index_path() const { return repo_dir / "index" / ("state-" + workspace_id.to_hex()); }

Result<State> Repo::load_state_index(const std::vector<Hash>& heads) {
  const stdfs::path path = state_index_path();
  std::optional<State> rebuilt;
  {
    auto phase = timings::start("load: state index");
    // When the base moved on (a commit, a pull, a checkout), the changes between it and the
    // cached state are usually few: they are added to it or taken away from it instead of
    // replaying the whole history.
    auto cached = repo::state_from_cache(*this, heads);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (*cached) {
      if ((*cached)->exact) return std::move((*cached)->state);
      rebuilt.emplace(std::move((*cached)->state));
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
