#include "core/store/repack_ahead.hpp"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

#include "core/store/compress.hpp"
#include "core/util/parallel.hpp"

namespace vek::store {

namespace {

// The share of the hardware threads it works on, in eighths.
constexpr std::size_t kLanesPart = 3;

// Objects read and compressed side by side at a time: few, so that little is held beyond the
// records made.
constexpr std::size_t kGroup = 16;

}  // namespace

RepackAhead::RepackAhead(const Store& store, int level, std::size_t budget)
    : fs_(store.file_system()), dir_(store.dir()), store_(store), level_(level), budget_(budget), packs_(store.packs()) {
  try {
    thread_.emplace([this] { run(); });
  } catch (const std::system_error&) {
    thread_.reset();  // no thread to be had: the repack does it all, as before
  }
}

void RepackAhead::stop() {
  stopping_.store(true, std::memory_order_relaxed);
  wait();
}

bool RepackAhead::Held::reserve(std::size_t bytes) {
  release();
  if (bytes == 0) return true;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  data = static_cast<std::uint8_t*>(p);
  capacity = bytes;
  return true;
}

void RepackAhead::Held::release() {
  if (data) ::munmap(data, capacity);
  data = nullptr;
  capacity = size = 0;
}

void RepackAhead::wait() {
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
}

std::optional<AheadRecord> RepackAhead::take(const Hash& id) {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  const AheadPlace& p = it->second;
  AheadRecord out{p.kind, p.raw_len, p.compressed, Bytes(held_.data + p.at, held_.data + p.at + p.size)};
  records_.erase(it);
  return out;
}

void RepackAhead::passed(const Hash& next) {
  if (!last_ || !(*last_ < next)) return;
  records_.clear();
  held_.release();
  last_.reset();
}

void RepackAhead::run() {
  // Only the store's files are read here (its pack list was taken by the constructor), so the
  // caller may go on using the store.
  auto loose = Store::loose_objects(fs_, dir_);
  std::vector<Hash> ids;
  if (loose)
    for (const auto& [id, path] : *loose) ids.push_back(id);
  for (const auto& p : packs_)
    for (std::size_t i = 0; i < p->entries.size(); ++i) ids.push_back(p->entries.hash_at(i));
  hash::sort_unique_in_place(ids);
  const auto nocompress = store_.nocompress_set();
  const auto levels = store_.pack_levels();
  std::vector<char> same_level(packs_.size(), 0);
  for (std::size_t p = 0; p < packs_.size(); ++p) {
    auto it = levels.find(pack_name(packs_[p]->pack_path));
    same_level[p] = it != levels.end() && it->second == level_;
  }

  // Where a read of the object looks: the first pack listing it, then its loose file. One
  // that does not read and verify gets no record; the repack reads it and reports it.
  const auto read = [&](const Hash& id) -> std::optional<StoredObject> {
    for (const auto& p : packs_) {
      auto e = p->find(id);
      if (!e) continue;
      if (auto file = p->file(fs_))
        if (auto obj = read_pack_record(**file, p->opened_size(), id, *e)) return std::move(*obj);
      break;
    }
    std::string hex = id.to_hex();
    auto bytes = fs_.read_file(dir_ / "loose" / hex.substr(0, 2) / hex.substr(2));
    if (!bytes) return std::nullopt;
    auto obj = parse_loose(std::move(*bytes), id);
    if (!obj) return std::nullopt;
    return std::move(*obj);
  };
  // The repack copies the frames of a pack at its level and stores nocompress objects raw.
  const auto wanted = [&](const Hash& id) {
    if (nocompress.contains(id)) return false;
    for (std::size_t p = 0; p < packs_.size(); ++p)
      if (packs_[p]->find(id)) return !same_level[p];
    return true;
  };

  // Only some of the pool's threads: the caller's own loops, posted after ours, get the rest
  // (a job takes no more threads once each of its lanes has one).
  const std::size_t lanes = std::max<std::size_t>(1, (util::pool::max_workers() + 1) * kLanesPart / 8);
  if (!held_.reserve(budget_)) return;  // pages are touched only as records are written
  for (std::size_t start = 0; start < ids.size(); start += kGroup) {
    if (stopping_.load(std::memory_order_relaxed)) return;
    std::vector<Hash> group;
    for (std::size_t i = start; i < std::min(ids.size(), start + kGroup); ++i)
      if (wanted(ids[i])) group.push_back(ids[i]);
    std::vector<std::optional<StoredObject>> bodies(group.size());
    util::parallel_for_lanes(0, group.size(), lanes, [&](std::size_t i) {
      if (!stopping_.load(std::memory_order_relaxed)) bodies[i] = read(group[i]);
    });
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < group.size(); ++i)
      if (bodies[i]) order.push_back(i);
    // Largest first, as the repack does: a large body begun last would hold up the group.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return bodies[a]->body.size() > bodies[b]->body.size(); });
    std::vector<std::optional<AheadRecord>> made(group.size());
    util::parallel_for_lanes(0, order.size(), lanes, [&](std::size_t k) {
      if (stopping_.load(std::memory_order_relaxed)) return;
      StoredObject& obj = *bodies[order[k]];
      AheadRecord rec{obj.kind, static_cast<std::uint32_t>(obj.body.size()), false, {}};
      // As the repack: a frame only when shorter than the body; a failure keeps the body raw.
      auto c = compress_if_smaller(obj.body, level_);
      if (c && *c) {
        rec.compressed = true;
        rec.stored = std::move(**c);
        Bytes().swap(obj.body);
      } else {
        rec.stored = std::move(obj.body);
      }
      made[order[k]] = std::move(rec);
    });
    // Kept in id order up to the budget: the repack takes them from its first id on.
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!made[i]) continue;
      const AheadRecord& r = *made[i];
      if (held_.size + r.stored.size() > held_.capacity) return;
      records_.emplace(group[i], AheadPlace{r.kind, r.raw_len, r.compressed, held_.size, r.stored.size()});
      if (!r.stored.empty()) std::memcpy(held_.data + held_.size, r.stored.data(), r.stored.size());
      held_.size += r.stored.size();
      last_ = group[i];
    }
  }
}

}  // namespace vek::store
