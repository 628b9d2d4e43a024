// Opening the store, loose objects, and the four basic operations.
#include "core/store/store.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "core/store/atomic.hpp"
#include "core/util/random.hpp"
#include "core/util/parallel.hpp"

namespace vek {

namespace {

constexpr const char* kWritersLock = "writers.lock";
// How long a writer waits for a prune to finish before giving up.
constexpr std::chrono::minutes kWriteHoldWait{5};
// How many times a read looks again after the packs changed under it.
constexpr int kRereads = 8;

}  // namespace

std::expected<Store, IoError> Store::open(fs::Path dir, fs::FileSystem& fs) {
  // Made when missing; a look is one system call where making it is two.
  if (fs::Path loose = dir / "loose"; !fs.is_directory(loose))
    if (auto r = fs.create_dirs(loose, store::kDirMode); !r) return std::unexpected(r.error());
  Store s(std::move(dir), fs);
  if (auto r = s.load_packs(); !r) return std::unexpected(IoError::other(r.error().to_string()));
  return s;
}

fs::Path Store::loose_path(const Hash& id) const {
  std::string hex = id.to_hex();
  return dir_ / "loose" / hex.substr(0, 2) / hex.substr(2);
}

StoreResult<Hash> Store::put(ObjectKind kind, ByteView body) {
  if (body.size() > kMaxObjectSize) return store_fail(StoreError::too_large(std::string(kind_name(kind)), body.size()));
  if (auto h = hold_writes(); !h) return store_fail(std::move(h.error()));
  Hash id = hash::object_id(kind, body);
  if (freshen_held(id)) return id;
  if (!batch_) return write_new_loose(id, kind, body);
  return put_into_batch(id, kind, body);
}

StoreResult<Hash> Store::put_loose(ObjectKind kind, ByteView body) {
  if (body.size() > kMaxObjectSize) return store_fail(StoreError::too_large(std::string(kind_name(kind)), body.size()));
  if (auto h = hold_writes(); !h) return store_fail(std::move(h.error()));
  Hash id = hash::object_id(kind, body);
  if (freshen_held(id) || (batch_ && batch_->holds(id))) return id;
  return write_new_loose(id, kind, body);
}

StoreResult<Hash> Store::write_loose(ObjectKind kind, ByteView body) {
  if (body.size() > kMaxObjectSize) return store_fail(StoreError::too_large(std::string(kind_name(kind)), body.size()));
  if (auto h = hold_writes(); !h) return store_fail(std::move(h.error()));
  Hash id = hash::object_id(kind, body);
  fs::Path path = loose_path(id);
  if (fs_->is_regular_file(path)) {
    (void)fs_->touch(path);
    return id;
  }
  return write_new_loose(id, kind, body);
}

// Reuse counts as a fresh write for gc's grace period, for a packed copy as for a loose one
// (a pack's age is its file's). The object is held either way, so a file system that refuses
// the new time changes nothing for the caller.
bool Store::freshen_held(const Hash& id) {
  fs::Path path = loose_path(id);
  if (fs_->is_regular_file(path)) {
    (void)fs_->touch(path);
    return true;
  }
  auto found = find_packed(id);
  if (!found) return false;
  const fs::Path& pack = packs_[found->first]->pack_path;
  if (freshened_packs_.insert(pack.native()).second) (void)fs_->touch(pack);
  return true;
}

bool Store::reuse(const Hash& id) {
  // Unheld, the caller stores the object again, which reports why the hold failed.
  if (!hold_writes()) return false;
  if (freshen_held(id)) return true;
  return batch_ && batch_->holds(id);
}

StoreResult<void> Store::hold_writes() {
  if (write_hold_ || prune_hold_) return {};
  auto got = fs::FlockGuard::acquire(dir_ / kWritersLock, fs::FlockGuard::Mode::Shared, kWriteHoldWait);
  if (!got) return store_io(got.error());
  if (!*got) return store_io(IoError::other("vek gc is pruning this repository's objects; try again when it finishes"));
  write_hold_ = std::move(**got);
  return {};
}

StoreResult<bool> Store::lock_for_prune(std::chrono::milliseconds max_wait) {
  if (prune_hold_) return true;
  // This store's own hold would keep the lock from it for ever.
  write_hold_.reset();
  auto got = fs::FlockGuard::acquire(dir_ / kWritersLock, fs::FlockGuard::Mode::Exclusive, max_wait);
  if (!got) return store_io(got.error());
  if (!*got) return false;
  prune_hold_ = std::move(**got);
  return true;
}

StoreResult<bool> Store::make_fanout(const Hash& id, const fs::Path& fan) {
  if (known_fanout_[id.bytes[0]] || fs_->is_directory(fan)) return false;
  if (auto r = fs_->create_dirs(fan, store::kDirMode); !r) return store_io(r.error());
  return true;
}

StoreResult<void> Store::ensure_fanout(const Hash& id, const fs::Path& fan) {
  auto made = make_fanout(id, fan);
  if (!made) return std::unexpected(std::move(made.error()));
  if (*made)
    if (auto r = fs_->sync_dir(dir_ / "loose"); !r) return store_io(r.error());
  known_fanout_.set(id.bytes[0]);
  return {};
}

StoreResult<Hash> Store::write_new_loose(const Hash& id, ObjectKind kind, ByteView body) {
  fs::Path path = loose_path(id);
  if (auto r = ensure_fanout(id, path.parent_path()); !r) return store_fail(std::move(r.error()));
  fs::Path tmp = dir_ / "loose" / ("tmp-" + random::hex(8));
  // A failed write (a full disk most often) takes its temporary file with it.
  if (auto r = write_loose_temporary(tmp, kind, body); !r) return store_io(r.error());
  if (auto r = name_loose_temporary(tmp, id); !r) return store_fail(std::move(r.error()));
  return id;
}

StoreResult<void> Store::name_loose_temporary(const fs::Path& tmp, const Hash& id) {
  fs::Path path = loose_path(id);
  fs::Path fan = path.parent_path();
  auto moved = store::rename_synced(tmp, path, *fs_);
  if (!moved && moved.error().not_found() && known_fanout_[id.bytes[0]]) {
    // Another process removed the emptied fan-out directory since we saw it: make it again.
    known_fanout_.reset(id.bytes[0]);
    if (auto r = ensure_fanout(id, fan); !r) return store_fail(std::move(r.error()));
    moved = store::rename_synced(tmp, path, *fs_);
  }
  if (!moved) {
    // A failed rename leaves the temporary file; after a failed directory sync it is gone.
    (void)fs_->remove_file(tmp);
    return store_io(moved.error());
  }
  return {};
}

StoreResult<std::optional<StoredObject>> Store::read_loose(const fs::Path& path, const Hash& id) const {
  auto bytes = fs_->read_file(path);
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<StoredObject>{};
    return store_io(bytes.error());
  }
  auto obj = store::parse_loose(std::move(*bytes), id);
  if (!obj) return store_fail(std::move(obj.error()));
  return std::optional<StoredObject>(std::move(*obj));
}

StoreResult<StoredObject> Store::read_object(const Hash& id) { return read_object_from(id, false); }

StoreResult<StoredObject> Store::read_object_from(const Hash& id, bool skip_loose) {
  auto got = read_object_once(id, skip_loose);
  // gc in another process may have moved the object into a pack this store has not seen yet,
  // removing the pack or loose file the store knew: look again with the packs now present,
  // a few times, as gc run in a loop may replace those too before they are opened.
  // A pack file gone is a change for certain (its index may still be listed for a moment).
  auto look_again = [&] {
    if (got || !got.error().vanished()) return false;
    return got.error().kind == StoreError::Kind::Io || packs_changed();
  };
  for (int again = 0; again < kRereads && look_again(); ++again) {
    if (auto r = load_packs(); !r) return got;
    got = read_object_once(id, skip_loose);
  }
  return got;
}

bool Store::packs_changed() const {
  auto listing = fs_->list_dir(dir_);
  if (!listing) return false;
  std::vector<fs::Path> indexes;
  for (const auto& e : *listing)
    if (fs::Path p = dir_ / e.name; store::is_pack_index(p)) indexes.push_back(std::move(p));
  std::sort(indexes.begin(), indexes.end());
  // A pack left aside counts as seen until its index file changes (another process rebuilt it).
  std::vector<fs::Path> known;
  for (const auto& pack : packs_) known.push_back(pack->idx_path);
  for (const AsidePack& a : aside_) {
    auto st = fs_->stat(a.idx_path);
    if (!st || st->size != a.idx_size || st->mtime != a.idx_mtime) return true;
    known.push_back(a.idx_path);
  }
  std::sort(known.begin(), known.end());
  return indexes != known;
}

StoreResult<StoredObject> Store::read_object_once(const Hash& id, bool skip_loose) {
  // A pack's index names what it holds, so a packed object is read without first looking for
  // a loose file that is seldom there.
  if (auto found = find_packed(id)) {
    auto obj = read_packed(*packs_[found->first], id, found->second);
    if (obj || skip_loose) return obj;
    // A damaged packed copy does not hide a good loose one; when both fail, the loose file's
    // error is reported, as the copy a reader would look at first.
    auto loose = read_loose(loose_path(id), id);
    if (loose && *loose) return std::move(**loose);
    if (!loose) return store_fail(std::move(loose.error()));
    return obj;
  }
  if (!skip_loose) {
    auto loose = read_loose(loose_path(id), id);
    if (loose && *loose) return std::move(**loose);
    if (!loose) return store_fail(std::move(loose.error()));
  }
  if (batch_) return read_from_batch(id);
  return store_fail(StoreError::not_found(id));
}

bool Store::contains(const Hash& id) {
  if (find_packed(id)) return true;
  if (fs_->is_regular_file(loose_path(id))) return true;
  return batch_ && batch_->holds(id);
}

std::vector<StoreResult<StoredObject>> Store::read_many(std::span<const Hash> ids) {
  const std::size_t n = ids.size();
  std::vector<std::optional<StoreResult<StoredObject>>> results(n);
  std::vector<std::optional<std::pair<std::size_t, PackEntry>>> where(n);
  for (std::size_t i = 0; i < n; ++i) where[i] = find_packed(ids[i]);
  // Each object where read_object_from would look, in parallel: its pack when an index names
  // it (a loose copy only when the packed one fails), else its loose file. An object found in
  // neither is left for read_object_from, which also looks in the write batch. Packed objects
  // that come to less than kParallelWorthBytes are read on this thread instead: a worker
  // decompresses into its own arena's fresh memory, faulted in 4 KiB at a time, and the chunks
  // of two edited files' graphs (2 MB) were read sooner here, one after another.
  std::size_t raw_bytes = 0;
  bool all_packed = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (where[i]) raw_bytes += where[i]->second.raw_len;
    else all_packed = false;
  }
  const auto one = [&](std::size_t i) { results[i] = read_first_look(ids[i], where[i]); };
  if (all_packed && raw_bytes < util::kParallelWorthBytes) {
    for (std::size_t i = 0; i < n; ++i) one(i);
  } else {
    util::parallel_for(std::size_t(0), n, one);
  }
  std::vector<StoreResult<StoredObject>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (results[i] && (results[i]->has_value() || !results[i]->error().vanished())) {
      out.push_back(std::move(*results[i]));
    } else {
      out.push_back(read_object_from(ids[i], !results[i].has_value()));
    }
  }
  return out;
}

fs::IoResult<std::vector<std::pair<Hash, fs::Path>>> Store::loose_objects(fs::FileSystem& fs, const fs::Path& dir) {
  fs::Path loose = dir / "loose";
  auto top = fs.list_dir(loose);
  if (!top) return fs::io_fail(top.error());
  std::vector<std::pair<Hash, fs::Path>> out;
  for (const auto& e : *top) {
    if (!e.is_dir) continue;  // temporary files of interrupted writes, and anything else
    auto sub = fs.list_dir(loose / e.name);
    if (!sub) return fs::io_fail(sub.error());
    for (const auto& f : *sub) {
      if (auto h = Hash::from_hex(e.name + f.name)) out.push_back({*h, loose / e.name / f.name});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

fs::IoResult<std::size_t> Store::count_loose_objects(std::size_t limit) const {
  fs::Path loose = dir_ / "loose";
  auto top = fs_->list_dir(loose);
  if (!top) return fs::io_fail(top.error());
  std::vector<std::string> dirs;
  for (const auto& e : *top)
    if (e.is_dir) dirs.push_back(e.name);
  // The fan-out directories listed side by side: after every commit, one after another they
  // were a few milliseconds of waiting on the file system. Once past `limit` the rest are
  // skipped; a failure is told for the first directory in listing order that failed.
  std::atomic<std::size_t> n{0};
  std::vector<std::optional<IoError>> failed(dirs.size());
  util::parallel_for(std::size_t{0}, dirs.size(), [&](std::size_t i) {
    if (n.load(std::memory_order_relaxed) > limit) return;
    auto sub = fs_->list_dir(loose / dirs[i]);
    if (!sub) {
      failed[i] = std::move(sub.error());
      return;
    }
    // The names `loose_objects` would list: a hash's hex split after its first byte.
    std::size_t here = 0;
    std::string name;
    for (const auto& f : *sub) {
      name.assign(dirs[i]).append(f.name);
      if (Hash::from_hex(name)) ++here;
    }
    n.fetch_add(here, std::memory_order_relaxed);
  });
  // Past the limit, the answer is known whatever a skipped or failed directory holds.
  if (n.load() > limit) return n.load();
  for (auto& f : failed)
    if (f) return fs::io_fail(std::move(*f));
  return n.load();
}

fs::IoResult<std::vector<Hash>> Store::all_ids() const {
  auto loose = loose_objects();
  if (!loose) return fs::io_fail(loose.error());
  std::vector<Hash> ids;
  ids.reserve(loose->size());
  for (auto& [h, p] : *loose) ids.push_back(h);
  for (const auto& pack : packs_)
    for (std::size_t i = 0; i < pack->entries.size(); ++i) ids.push_back(pack->entries.hash_at(i));
  hash::sort_unique_in_place(ids);
  return ids;
}

std::optional<StoreResult<StoredObject>> Store::read_first_look(
    const Hash& id, const std::optional<std::pair<std::size_t, PackEntry>>& where) {
  std::optional<StoreResult<StoredObject>> packed;
  if (where) {
    packed = read_packed(*packs_[where->first], id, where->second);
    if (packed->has_value()) return packed;
  }
  auto r = read_loose(loose_path(id), id);
  if (!r) return store_fail(std::move(r.error()));
  if (*r) return std::move(**r);
  return packed;
}

void Store::read_each(std::span<const Hash> ids, const TakeObject& take) {
  const std::size_t n = ids.size();
  // Looked for again on the calling thread, as read_many looks: an object found nowhere, or one
  // whose copy vanished while it was read (another process repacked).
  std::vector<char> again(n, 0);
  util::parallel_for(std::size_t(0), n, [&](std::size_t i) {
    std::optional<StoreResult<StoredObject>> got = read_first_look(ids[i], find_packed(ids[i]));
    if (!got || (!got->has_value() && got->error().vanished())) {
      again[i] = 1;
      return;
    }
    take(i, std::move(*got));
  });
  for (std::size_t i = 0; i < n; ++i)
    if (again[i] != 0) take(i, read_object(ids[i]));
}

}  // namespace vek
