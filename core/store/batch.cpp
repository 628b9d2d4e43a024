// Write batches: puts held in memory, spilled into one pack once they grow past the limits.

#include <algorithm>

#include "core/store/compress.hpp"
#include "core/store/store.hpp"
#include "core/util/parallel.hpp"

namespace vek {

namespace {
// Bytes of bodies compressed together before their frames go into the pack.
constexpr std::uint64_t kCompressGroupBytes = 1u << 20;
}  // namespace

BatchGuard::~BatchGuard() {
  if (store_) (void)store_->end_scope();  // an early return reports its own error
}

StoreResult<void> BatchGuard::finish() {
  Store* s = std::exchange(store_, nullptr);
  if (!s) return {};
  return s->end_scope();
}

BatchGuard Store::begin_batch() {
  if (batch_depth_ == 0) batch_.emplace();
  ++batch_depth_;
  return BatchGuard(*this);
}

StoreResult<void> Store::end_scope() {
  if (batch_depth_ == 0) return {};
  if (--batch_depth_ > 0) return {};
  if (!batch_) return {};
  WriteBatch b = std::move(*batch_);
  batch_.reset();
  return commit_batch(std::move(b));
}

StoreResult<void> Store::restart_batch() {
  if (!batch_) return {};
  WriteBatch b = std::move(*batch_);
  batch_.reset();
  if (auto r = commit_batch(std::move(b)); !r) return r;
  batch_.emplace();
  return {};
}

void Store::discard_batch() {
  if (batch_) drop_batch_contents(*batch_);
}

void Store::drop_batch_contents(WriteBatch& b) {
  b.forget_locations();
  b.pending.clear();
  b.pending_bytes = 0;
  if (b.pack) {
    (void)b.pack->file->close();
    (void)fs_->remove_file(b.pack->tmp_path);  // never finished, so never visible
    b.pack.reset();
  }
}

void Store::fail_batch(WriteBatch& b, const StoreError& e) {
  b.failed = e;
  drop_batch_contents(b);
}

StoreResult<void> Store::spill_batch(WriteBatch& b) {
  if (b.pack) return {};
  auto w = start_pack();
  if (!w) return store_fail(std::move(w.error()));
  b.nocompress = nocompress_set();
  // The pending objects stay in memory until all of them are in the pack: a failure here
  // leaves the batch exactly as it was, so nothing it accepted is lost.
  // Compressed on the pool, appended in order: the pack pack_object would write one by one.
  std::vector<std::optional<Bytes>> frames(b.pending.size());
  std::vector<std::string> failures(b.pending.size());
  util::parallel_for_lanes(std::size_t(0), b.pending.size(), store::kCompressLanes, [&](std::size_t i) {
    const auto& p = b.pending[i];
    if (b.nocompress.contains(p.id)) return;
    auto c = store::compress_if_smaller(p.body, store::kPackLevel);
    if (c)
      frames[i] = std::move(*c);
    else
      failures[i] = "zstd: " + c.error();
  });
  for (std::size_t i = 0; i < b.pending.size(); ++i) {
    const auto& p = b.pending[i];
    auto abandon = [&] {
      (void)w->file->close();
      (void)fs_->remove_file(w->tmp_path);
    };
    if (!failures[i].empty()) {
      abandon();
      return store_fail(StoreError::corrupt(p.id, failures[i]));
    }
    const auto raw_len = static_cast<std::uint32_t>(p.body.size());
    auto e = frames[i] ? append_packed(*w, p.id, p.kind, raw_len, store::kFlagZstd, *frames[i])
                       : append_packed(*w, p.id, p.kind, raw_len, 0, p.body);
    if (!e) {
      abandon();
      return store_io(e.error());
    }
  }
  b.pack = std::move(*w);
  b.note_spilled();
  b.pending.clear();
  b.pending_bytes = 0;
  return {};
}

StoreResult<void> Store::spill_held_over(std::uint64_t bytes) {
  if (!batch_ || batch_->pack || batch_->pending_bytes <= bytes) return {};
  if (batch_->failed) return store_fail(*batch_->failed);
  if (auto h = hold_writes(); !h) return store_fail(std::move(h.error()));
  return spill_batch(*batch_);
}

StoreResult<Hash> Store::put_into_batch(const Hash& id, ObjectKind kind, ByteView body) {
  WriteBatch& b = *batch_;
  if (b.failed) return store_fail(*b.failed);
  if (b.holds(id)) return id;
  if (b.pack || b.pending.size() >= kBatchMaxObjects || b.pending_bytes + body.size() > kBatchMaxBytes) {
    if (auto r = spill_batch(b); !r) return store_fail(std::move(r.error()));
    std::optional<Bytes> frame;
    if (!b.nocompress.contains(id)) {
      auto c = store::compress_if_smaller(body, store::kPackLevel);
      if (!c) return store_fail(StoreError::corrupt(id, "zstd: " + c.error()));
      frame = std::move(*c);
    }
    const auto raw_len = static_cast<std::uint32_t>(body.size());
    auto e = frame ? append_packed(*b.pack, id, kind, raw_len, store::kFlagZstd, *frame)
                   : append_packed(*b.pack, id, kind, raw_len, 0, body);
    if (!e) {
      // Part of a record may be in the pack now: nothing in it can be trusted any more.
      StoreError err = StoreError::from_io(e.error());
      fail_batch(b, err);
      return store_fail(std::move(err));
    }
    b.note_packed();
    return id;
  }
  b.pending.push_back({id, kind, Bytes(body.begin(), body.end())});
  b.note_pending();
  b.pending_bytes += body.size();
  return id;
}

StoreResult<StoredObject> Store::read_from_batch(const Hash& id) {
  WriteBatch& b = *batch_;
  const auto where = b.locate(id);
  if (!where) return store_fail(StoreError::not_found(id));
  if (where->pending) {
    const auto& p = b.pending[where->index];
    return StoredObject{p.kind, p.body};
  }
  const PackEntry e = b.pack->entries[where->index];
  if (auto r = b.pack->flush(); !r) {
    StoreError err = StoreError::from_io(r.error());
    fail_batch(b, err);
    return store_fail(std::move(err));
  }
  auto f = fs_->open_read(b.pack->tmp_path);
  if (!f) return store_io(f.error());
  return store::read_pack_record(**f, id, e);
}

StoreResult<void> Store::commit_batch(WriteBatch b) {
  if (b.failed) return store_fail(std::move(*b.failed));
  if (b.pack) {
    PackWriter& w = *b.pack;
    // The pack never became visible: a failure takes its temporary file with it.
    auto fail = [&](const IoError& e) {
      (void)w.file->close();
      (void)fs_->remove_file(w.tmp_path);
      return store_io(e);
    };
    if (auto r = w.flush(); !r) return fail(r.error());
    if (auto r = w.file->sync(); !r) return fail(r.error());
    if (auto r = w.file->close(); !r) return fail(r.error());
    std::sort(w.entries.begin(), w.entries.end(), [](const PackEntry& x, const PackEntry& y) { return x.hash < y.hash; });
    return finish_pack(w.name, w.tmp_path, w.entries);
  }
  return write_new_loose_many(b.pending);
}

StoreResult<std::vector<Hash>> Store::put_batched(const std::vector<std::pair<ObjectKind, Bytes>>& objects) {
  std::vector<std::pair<ObjectKind, ByteView>> views;
  views.reserve(objects.size());
  for (const auto& [kind, body] : objects) views.emplace_back(kind, body);
  return put_batched(std::span<const std::pair<ObjectKind, ByteView>>(views));
}

StoreResult<std::vector<Hash>> Store::put_batched(std::span<const std::pair<ObjectKind, ByteView>> objects) {
  return put_batched(objects, {});
}

StoreResult<std::vector<Hash>> Store::put_batched(std::span<const std::pair<ObjectKind, ByteView>> objects,
                                                  std::span<const Hash> known_ids) {
  if (auto h = hold_writes(); !h) return store_fail(std::move(h.error()));
  std::uint64_t total = 0;
  for (const auto& [k, body] : objects) total += body.size();
  std::vector<Hash> ids;
  // The ids as put() would name them: taken as given when the caller hashed the bodies already
  // (on the threads that made them), else hashed here, on the pool when `pool` and the bodies
  // are worth it.
  auto name_all = [&](bool pool) {
    if (known_ids.size() == objects.size() && !objects.empty()) {
      ids.assign(known_ids.begin(), known_ids.end());
      return;
    }
    ids.resize(objects.size());
    auto hash_one = [&](std::size_t i) { ids[i] = hash::object_id(objects[i].first, objects[i].second); };
    if (pool)
      util::parallel_for(std::size_t(0), objects.size(), hash_one);
    else
      for (std::size_t i = 0; i < objects.size(); ++i) hash_one(i);
  };
  // Compresses the listed objects on the pool, then appends them to the batch's pack in list
  // order: the pack one put after another would write.
  auto append_compressed = [&](WriteBatch& b, std::span<const std::size_t> all) -> StoreResult<void> {
    // A group of about kCompressGroupBytes at a time, its frames appended before the next is
    // compressed: the frames of every object were held at once, beside the bodies.
    for (std::size_t from = 0; from < all.size();) {
      std::size_t to = from;
      for (std::uint64_t bytes = 0; to < all.size() && (to == from || bytes < kCompressGroupBytes); ++to)
        bytes += objects[all[to]].second.size();
      const auto which = all.subspan(from, to - from);
      from = to;
      std::vector<std::optional<Bytes>> frames(which.size());
      std::vector<std::string> failures(which.size());
      util::parallel_for_lanes(std::size_t(0), which.size(), store::kCompressLanes, [&](std::size_t k) {
        const std::size_t i = which[k];
        if (b.nocompress.contains(ids[i])) return;
        auto c = store::compress_if_smaller(objects[i].second, store::kPackLevel);
        if (c)
          frames[k] = std::move(*c);
        else
          failures[k] = "zstd: " + c.error();
      });
      for (std::size_t k = 0; k < which.size(); ++k) {
        const std::size_t i = which[k];
        if (!failures[k].empty()) return store_fail(StoreError::corrupt(ids[i], failures[k]));
        const auto& [kind, body] = objects[i];
        const auto raw_len = static_cast<std::uint32_t>(body.size());
        auto e = frames[k] ? append_packed(*b.pack, ids[i], kind, raw_len, store::kFlagZstd, *frames[k])
                           : append_packed(*b.pack, ids[i], kind, raw_len, 0, body);
        if (!e) {
          StoreError err = StoreError::from_io(e.error());
          fail_batch(b, err);
          return store_fail(std::move(err));
        }
        b.note_packed();
      }
    }
    return {};
  };
  ids.reserve(objects.size());
  if (!batch_ || total < kBatchMaxBytes) {
    // Each as put() would store it, the ids hashed on the pool first: a commit's checkpoint
    // stores a few megabytes of graph chunks this way.
    for (const auto& [kind, body] : objects)
      if (body.size() > kMaxObjectSize) return store_fail(StoreError::too_large(std::string(kind_name(kind)), body.size()));
    // A few small objects (a commit's texts) hash faster than the pool wakes up.
    constexpr std::uint64_t kPoolHashBytes = 256u << 10;
    name_all(total >= kPoolHashBytes);
    if (batch_ && !batch_->failed) {
      // When the new objects take the batch past its limits, one put after another would
      // spill it and compress each into the pack in turn: the same pack, in the same order,
      // comes of compressing them all on the pool first.
      WriteBatch& b = *batch_;
      std::vector<std::size_t> fresh;
      std::uint64_t fresh_bytes = 0;
      std::unordered_set<Hash> seen;
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (freshen_held(ids[i]) || b.holds(ids[i]) || !seen.insert(ids[i]).second) continue;
        fresh.push_back(i);
        fresh_bytes += objects[i].second.size();
      }
      if (b.pack || b.pending.size() + fresh.size() > kBatchMaxObjects ||
          b.pending_bytes + fresh_bytes > kBatchMaxBytes) {
        if (auto r = spill_batch(b); !r) return store_fail(std::move(r.error()));
        if (auto r = append_compressed(b, fresh); !r) return store_fail(std::move(r.error()));
        return ids;
      }
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (freshen_held(ids[i])) continue;
      const auto& [kind, body] = objects[i];
      auto id = batch_ ? put_into_batch(ids[i], kind, body) : write_new_loose(ids[i], kind, body);
      if (!id) return store_fail(std::move(id.error()));
    }
    return ids;
  }
  for (const auto& [kind, body] : objects)
    if (body.size() > kMaxObjectSize) return store_fail(StoreError::too_large(std::string(kind_name(kind)), body.size()));
  WriteBatch& b = *batch_;
  if (b.failed) return store_fail(*b.failed);

  name_all(true);
  std::vector<std::size_t> kept;
  std::unordered_set<Hash> seen;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Hash& id = ids[i];
    if (b.holds(id) || !seen.insert(id).second) continue;
    if (freshen_held(id)) continue;
    kept.push_back(i);
  }
  if (auto r = spill_batch(b); !r) return store_fail(std::move(r.error()));
  if (auto r = append_compressed(b, kept); !r) return store_fail(std::move(r.error()));
  return ids;
}

}  // namespace vek
