/*
 * Keeps entries in blocks that never reallocate, copies path bytes into separate blocks, and does
 * lookups by binary search over a list of entry pointers sorted by path. Adding an entry first
 * stores it and its path, then puts its address in that list; emplace finds the sorted place at
 * once, while add_unordered appends and leaves sorting to put_in_order. Moves, merges and of_parts
 * hand whole blocks over, so entry addresses and path views survive them. Iterators point into the
 * pointer list instead, so an insertion can invalidate them while references to entries stay good.
 */
#include "core/worktree/scan_map.hpp"

#include <algorithm>
#include <cstring>

#include "core/error/unreachable.hpp"

namespace vek {

namespace {

// Entries a block holds: a small map stays small, a large one takes few blocks.
constexpr std::size_t kFirstBlock = 16;
constexpr std::size_t kLargestBlock = 4096;
constexpr std::size_t kFirstPathBlock = 512;
constexpr std::size_t kLargestPathBlock = std::size_t{256} << 10;

// Compares bytes, not path components: "a-b" sorts before "a/b", since '-' is 0x2d and '/' is
// 0x2f. Merging and lookup rely on this same order.
bool path_less(const ScanMap::value_type* a, const ScanMap::value_type* b) { return a->first < b->first; }

}  // namespace

ScanMap::ScanMap(std::initializer_list<value_type> items) {
  for (const value_type& item : items) emplace(item.first, item.second);
}

ScanMap::ScanMap(ScanMap&& o) noexcept
    : blocks_(std::move(o.blocks_)),
      path_blocks_(std::move(o.path_blocks_)),
      path_next_(std::exchange(o.path_next_, nullptr)),
      path_left_(std::exchange(o.path_left_, 0)),
      path_block_size_(std::exchange(o.path_block_size_, 0)),
      order_(std::move(o.order_)) {
  o.blocks_.clear();
  o.path_blocks_.clear();
  o.order_.clear();
}

ScanMap& ScanMap::operator=(ScanMap&& o) noexcept {
  // Without this test, a self-move would clear the map's own entries.
  if (this != &o) {
    order_.clear();
    blocks_.clear();
    blocks_ = std::move(o.blocks_);
    path_blocks_ = std::move(o.path_blocks_);
    path_next_ = std::exchange(o.path_next_, nullptr);
    path_left_ = std::exchange(o.path_left_, 0);
    path_block_size_ = std::exchange(o.path_block_size_, 0);
    order_ = std::move(o.order_);
    o.blocks_.clear();
    o.path_blocks_.clear();
    o.order_.clear();
  }
  return *this;
}

ScanMap::ScanMap(const ScanMap& o) {
  // Each path is copied into this map's own arena, since the source's views end with the source.
  // The source's order is sorted already, so appending keeps it.
  for (const value_type* item : o.order_) order_.push_back(&store(item->first, ScannedEntry(item->second)));
}

ScanMap& ScanMap::operator=(const ScanMap& o) {
  if (this != &o) {
    // The copy is complete before this map changes, so a failed allocation leaves it as it was.
    ScanMap copy(o);
    *this = std::move(copy);
  }
  return *this;
}

ScanMap::~ScanMap() = default;

std::string_view ScanMap::keep_path(std::string_view path) {
  if (path.empty()) return {};
  // A path never spans two blocks: with 12 bytes left, a 40-byte path opens a new block and the 12
  // stay unused.
  if (path_left_ < path.size()) {
    path_block_size_ = path_block_size_ == 0 ? kFirstPathBlock : std::min(path_block_size_ * 2, kLargestPathBlock);
    // A path longer than the planned block gets a block of exactly its own length.
    const std::size_t size = std::max(path_block_size_, path.size());
    path_blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    path_next_ = path_blocks_.back().get();
    path_left_ = size;
  }
  std::memcpy(path_next_, path.data(), path.size());
  const std::string_view kept(path_next_, path.size());
  path_next_ += path.size();
  path_left_ -= path.size();
  return kept;
}

ScanMap::value_type& ScanMap::store(std::string_view path, ScannedEntry&& entry) {
  if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
    // Capacities go 16, 32, 64 and so on up to 4096, each taken from the last block.
    const std::size_t n = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity() * 2, kLargestBlock);
    blocks_.emplace_back();
    blocks_.back().reserve(n);
  }
  // Within the capacity it was made with, a block never moves what it holds.
  return blocks_.back().emplace_back(keep_path(path), std::move(entry));
}

ScanMap::value_type* const* ScanMap::first_not_below(std::string_view path) const {
  return std::lower_bound(order_.data(), order_.data() + order_.size(), path,
                          [](const value_type* item, std::string_view p) { return item->first < p; });
}

ScanMap::iterator ScanMap::find(std::string_view path) {
  value_type* const* at = first_not_below(path);
  if (at != order_.data() + order_.size() && (*at)->first == path) return iterator(at);
  return end();
}

ScanMap::const_iterator ScanMap::find(std::string_view path) const {
  value_type* const* at = first_not_below(path);
  if (at != order_.data() + order_.size() && (*at)->first == path) return const_iterator(at);
  return end();
}

ScannedEntry& ScanMap::at(std::string_view path) {
  auto it = find(path);
  if (it == end()) VEK_UNREACHABLE("a scan map was asked for a path it does not hold");
  return it->second;
}

const ScannedEntry& ScanMap::at(std::string_view path) const {
  auto it = find(path);
  if (it == end()) VEK_UNREACHABLE("a scan map was asked for a path it does not hold");
  return it->second;
}

std::pair<ScanMap::iterator, bool> ScanMap::emplace(std::string_view path, ScannedEntry entry) {
  value_type* const* at = first_not_below(path);
  // Kept as an index because the insert below may reallocate the list and leave `at` dangling.
  const std::size_t index = static_cast<std::size_t>(at - order_.data());
  if (index < order_.size() && order_[index]->first == path) return {iterator(order_.data() + index), false};
  value_type* added = &store(path, std::move(entry));
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(index), added);
  return {iterator(order_.data() + index), true};
}

std::pair<ScanMap::iterator, bool> ScanMap::insert_or_assign(std::string_view path, ScannedEntry entry) {
  // A held path keeps its stored bytes and its place; only the entry is overwritten.
  auto [it, added] = emplace(path, ScannedEntry{});
  it->second = std::move(entry);
  return {it, added};
}

ScannedEntry& ScanMap::operator[](std::string_view path) { return emplace(path, ScannedEntry{}).first->second; }

ScanMap::value_type& ScanMap::add_unordered(std::string_view path, ScannedEntry entry) {
  value_type& added = store(path, std::move(entry));
  order_.push_back(&added);
  return added;
}

void ScanMap::put_in_order() {
  // Only pointers are sorted, and a list already in order costs one linear pass.
  if (!std::is_sorted(order_.begin(), order_.end(), path_less)) std::sort(order_.begin(), order_.end(), path_less);
}

void ScanMap::merge(ScanMap&& other) {
  if (other.empty()) return;
  std::vector<value_type*> merged;
  merged.reserve(order_.size() + other.order_.size());
  std::merge(order_.begin(), order_.end(), other.order_.begin(), other.order_.end(), std::back_inserter(merged),
             path_less);
  order_ = std::move(merged);
  // The other map's blocks come along as they are: its entries and paths stay where they lie.
  for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
  for (auto& b : other.path_blocks_) path_blocks_.push_back(std::move(b));
  other.blocks_.clear();
  other.path_blocks_.clear();
  other.order_.clear();
  other.path_next_ = nullptr;
  other.path_left_ = 0;
}

ScanMap ScanMap::of_parts(std::span<ScanMap> parts, std::vector<value_type*> order) {
  ScanMap out;
  std::size_t held = 0;
  for (ScanMap& part : parts) {
    held += part.order_.size();
    for (auto& b : part.blocks_) out.blocks_.push_back(std::move(b));
    for (auto& b : part.path_blocks_) out.path_blocks_.push_back(std::move(b));
    part = ScanMap();
  }
  // Only the counts are compared: parts of 3 and 2 entries need an order of 5. That it is sorted
  // and repeats nothing rests with the caller.
  if (held != order.size()) VEK_UNREACHABLE("a scan map was put together from an order that misses entries");
  out.order_ = std::move(order);
  return out;
}

}  // namespace vek
