// Keeping the store's growth bounded: packing loose objects, merging packs, repacking, prune.
#include <algorithm>
#include <chrono>

#include "core/store/atomic.hpp"
#include "core/store/compress.hpp"
#include "core/store/store.hpp"

namespace vek {
namespace {

fs::FileTime now_time() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return {secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

// Whether a file last modified at `mtime` is at least `grace` old at `now`. A time in the
// future is age zero; a time that cannot be read counts as old enough. With `strict`, a file
// modified at `now` or later is never old enough (it may have been written after the run began).
bool old_enough(const std::optional<fs::FileTime>& mtime, fs::FileTime now, GracePeriod grace, bool strict) {
  if (!mtime) return true;
  if (*mtime >= now) return !strict && grace.secs == 0 && grace.nanos == 0;
  std::int64_t secs = now.sec - mtime->sec;
  std::int64_t nanos = static_cast<std::int64_t>(now.nsec) - mtime->nsec;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  auto age_secs = static_cast<std::uint64_t>(secs);
  if (age_secs != grace.secs) return age_secs > grace.secs;
  return static_cast<std::uint32_t>(nanos) >= grace.nanos;
}

}  // namespace

StoreResult<PackStats> Store::pack_loose_objects() {
  auto loose = loose_objects();
  if (!loose) return store_io(loose.error());
  std::vector<Hash> ids;
  std::vector<fs::Path> paths;
  for (auto& [id, path] : *loose) {
    ids.push_back(id);
    paths.push_back(path);
  }
  return write_pack(std::move(ids), paths, {}, store::kPackLevel);
}

StoreResult<std::size_t> Store::merge_packs() {
  if (packs_.size() < kMergePacks) return std::size_t(0);
  std::vector<Hash> ids;
  std::vector<fs::Path> paths;
  for (const auto& p : packs_) {
    for (const auto& e : p->entries) ids.push_back(e.hash);
    paths.push_back(p->pack_path);
  }
  std::size_t n = paths.size();
  auto r = write_pack(std::move(ids), {}, paths, store::kPackLevel);
  if (!r) return store_fail(std::move(r.error()));
  return n;
}

StoreResult<std::pair<PackStats, std::size_t>> Store::repack(int level) {
  auto loose = loose_objects();
  if (!loose) return store_io(loose.error());
  std::vector<Hash> ids;
  std::vector<fs::Path> pack_paths;
  for (const auto& p : packs_) {
    for (const auto& e : p->entries) ids.push_back(e.hash);
    pack_paths.push_back(p->pack_path);
  }
  if (loose->empty() && pack_paths.size() < 2 && level == store::kPackLevel)
    return std::pair{PackStats{}, std::size_t(0)};
  std::vector<fs::Path> loose_paths;
  for (auto& [id, path] : *loose) {
    ids.push_back(id);
    loose_paths.push_back(path);
  }
  auto stats = write_pack(std::move(ids), loose_paths, pack_paths, level);
  if (!stats) return store_fail(std::move(stats.error()));
  return std::pair{*stats, pack_paths.size()};
}

StoreResult<PruneStats> Store::prune(const std::unordered_set<Hash>& reachable, GracePeriod grace) {
  return prune_at(reachable, grace, now_time(), false);
}

StoreResult<PruneStats> Store::prune(const std::unordered_set<Hash>& reachable, GracePeriod grace,
                                     fs::FileTime started) {
  return prune_at(reachable, grace, started, true);
}

StoreResult<PruneRepacked> Store::prune_then_repack(const std::unordered_set<Hash>& reachable, GracePeriod grace,
                                                    fs::FileTime started, int level) {
  return prune_at(reachable, grace, started, true, level);
}

StoreResult<PruneStats> Store::prune_at(const std::unordered_set<Hash>& reachable, GracePeriod grace,
                                        fs::FileTime now, bool strict) {
  auto r = prune_at(reachable, grace, now, strict, std::nullopt);
  if (!r) return store_fail(std::move(r.error()));
  return r->pruned;
}

StoreResult<PruneRepacked> Store::prune_at(const std::unordered_set<Hash>& reachable, GracePeriod grace,
                                           fs::FileTime now, bool strict, std::optional<int> repack_level) {
  PruneRepacked out;
  PruneStats& stats = out.pruned;
  auto loose = loose_objects();
  if (!loose) return store_io(loose.error());
  for (const auto& [id, path] : *loose) {
    if (reachable.contains(id)) continue;
    auto st = fs_->stat(path);
    if (!st) return store_io(st.error());
    if (!old_enough(st->mtime, now, grace, strict)) {
      ++stats.deferred;
      continue;
    }
    if (auto r = fs_->remove_file(path); !r) return store_io(r.error());
    known_fanout_.reset(id.bytes[0]);
    (void)fs_->remove_dir(path.parent_path());
    if (auto r = remove_side_files(id); !r) return store_fail(std::move(r.error()));
    ++stats.pruned;
    stats.bytes += st->size;
  }

  std::vector<Hash> keep;
  std::vector<Hash> dropped_ids;
  std::vector<fs::Path> dropped;
  std::vector<const Pack*> untouched;
  for (const auto& p : packs_) {
    auto st = fs_->stat(p->pack_path);
    if (!st) return store_io(st.error());
    untouched.push_back(p.get());
    if (p->entries.empty()) continue;
    std::uint64_t unreachable = 0;
    for (const auto& e : p->entries) unreachable += reachable.contains(e.hash) ? 0 : 1;
    if (unreachable == 0) continue;
    if (!old_enough(st->mtime, now, grace, strict)) {
      stats.deferred += unreachable;
      continue;
    }
    untouched.pop_back();
    dropped.push_back(p->pack_path);
    for (const auto& e : p->entries) {
      if (reachable.contains(e.hash)) {
        keep.push_back(e.hash);
      } else {
        ++stats.pruned;
        stats.bytes += e.stored_len;
        dropped_ids.push_back(e.hash);
      }
    }
  }
  if (dropped.empty()) return out;
  if (repack_level) {
    // The repack would read back the pack written here and compress it again at its level:
    // what it then writes is the packs left alone, the kept objects and the loose ones, each
    // at that level, which is written at once instead. A failure before the new pack is in
    // place has changed nothing, and the prune and repack are then run as they are, for
    // their stored result and their error.
    std::vector<Hash> ids;
    std::vector<fs::Path> packs;
    for (const Pack* p : untouched) {
      for (const auto& e : p->entries) ids.push_back(e.hash);
      packs.push_back(p->pack_path);
    }
    const std::size_t replaced = packs.size() + (keep.empty() ? 0 : 1);
    ids.insert(ids.end(), keep.begin(), keep.end());
    packs.insert(packs.end(), dropped.begin(), dropped.end());
    auto left = loose_objects();
    if (left) {
      std::vector<fs::Path> loose_paths;
      for (auto& [id, path] : *left) {
        ids.push_back(id);
        loose_paths.push_back(path);
      }
      bool placed = false;
      auto written = write_pack(std::move(ids), loose_paths, packs, *repack_level, placed);
      if (written || placed) {
        // Failing after that, the prune's part is done once the dropped packs are gone: their
        // objects' side files go as the prune's own rewrite would have had them go.
        const bool dropped_gone = written || std::ranges::none_of(dropped, [&](const fs::Path& d) {
          return fs_->is_regular_file(d);
        });
        if (dropped_gone)
          for (const auto& id : dropped_ids)
            if (auto r = remove_side_files(id); !r) return store_fail(std::move(r.error()));
        if (!written) return store_fail(std::move(written.error()));
        out.repacked.emplace(*written, replaced);
        return out;
      }
    }
  }
  if (auto r = write_pack(std::move(keep), {}, dropped, store::kPackLevel); !r)
    return store_fail(std::move(r.error()));
  for (const auto& id : dropped_ids)
    if (auto r = remove_side_files(id); !r) return store_fail(std::move(r.error()));
  return out;
}

namespace {

// The temporary files of the objects directory and of `loose/`, with their sizes.
fs::IoResult<std::vector<std::pair<fs::Path, std::uint64_t>>> list_temporaries(fs::FileSystem& files,
                                                                                 const fs::Path& dir) {
  std::vector<std::pair<fs::Path, std::uint64_t>> out;
  for (const fs::Path& d : {dir, dir / "loose"}) {
    auto listing = files.list_dir(d);
    if (!listing) return fs::io_fail(listing.error());
    for (const auto& e : *listing) {
      if (e.is_dir || !store::is_temporary_name(e.name)) continue;
      fs::Path path = d / e.name;
      auto st = files.stat(path);
      out.emplace_back(std::move(path), st ? st->size : 0);
    }
  }
  return out;
}

}  // namespace

StoreResult<std::pair<std::uint64_t, std::uint64_t>> Store::remove_temporaries() {
  if (!prune_hold_) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  std::uint64_t files = 0, bytes = 0;
  auto found = list_temporaries(*fs_, dir_);
  if (!found) return store_io(found.error());
  for (const auto& [path, size] : *found) {
    if (auto r = fs_->remove_file(path); !r) {
      if (r.error().not_found()) continue;
      return store_io(r.error());
    }
    ++files;
    bytes += size;
  }
  return std::pair{files, bytes};
}

StoreResult<std::vector<std::pair<fs::Path, std::uint64_t>>> Store::leftover_temporaries() {
  // Every writer holds the writers' lock shared: taken alone, no write is under way.
  const bool held = prune_hold_.has_value();
  if (!held) {
    auto alone = lock_for_prune(std::chrono::milliseconds(0));
    if (!alone) return store_fail(std::move(alone.error()));
    if (!*alone) return std::vector<std::pair<fs::Path, std::uint64_t>>{};
  }
  auto found = list_temporaries(*fs_, dir_);
  if (!held) unlock_prune();
  if (!found) return store_io(found.error());
  std::sort(found->begin(), found->end());
  return std::move(*found);
}

StoreResult<std::uint64_t> Store::remove_redundant_loose() {
  auto loose = loose_objects();
  if (!loose) return store_io(loose.error());
  std::uint64_t n = 0;
  for (const auto& [id, path] : *loose) {
    // A loose copy stays when the packed one does not read back: it may be the repair of it.
    auto packed = find_packed(id);
    if (!packed || !read_packed(*packs_[packed->first], id, packed->second)) continue;
    if (auto r = fs_->remove_file(path); !r && !r.error().not_found()) return store_io(r.error());
    known_fanout_.reset(id.bytes[0]);
    (void)fs_->remove_dir(path.parent_path());
    ++n;
  }
  return n;
}

namespace store {

StoreResult<void> maintain_after_commit(Store& store) {
  return maintain_after_commit(store, store.count_loose_objects(kLooseLimit));
}

StoreResult<void> maintain_after_commit(Store& store, fs::IoResult<std::size_t> loose) {
  if (!loose) return store_io(loose.error());
  if (*loose <= kLooseLimit) return {};
  if (auto r = store.pack_loose_objects(); !r) return store_fail(std::move(r.error()));
  if (auto r = store.merge_packs(); !r) return store_fail(std::move(r.error()));
  return {};
}

}  // namespace store
}  // namespace vek
