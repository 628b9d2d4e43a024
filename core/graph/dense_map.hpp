#pragma once
// Hash maps and sets for graph-sized tables: the entries live densely in one vector, in
// insertion order, and an open-addressed slot array of 64-bit words points into it. Lookups
// touch one slot and one entry; nothing is allocated per entry. Entries are never erased
// (graphs only grow), so the tables need no tombstones. Slots are kept at most half full,
// which keeps linear probes short. Inserting may move entries: pointers
// into a table are valid until the next insertion.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace vek {

namespace dense_detail {
struct MapKey {
  template <class E>
  static const auto& key(const E& e) { return e.first; }
};
struct SetKey {
  template <class E>
  static const E& key(const E& e) { return e; }
};
}  // namespace dense_detail

template <class Entry, class KeyOf, class K, class H>
class DenseTable {
 public:
  using value_type = Entry;
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  DenseTable() = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  void reserve(std::size_t n) {
    // Growth stays geometric: callers reserve "size + a few" before each small insert, and an
    // exact reserve would reallocate every time (quadratic over a file's history). A reserve
    // beyond twice the room (a graph decoded or a long file inserted whole) leaves a sixteenth
    // more for the few edits that usually follow: the first of them would otherwise move every
    // entry of a large table into one twice its size, both held at once.
    if (n > entries_.capacity()) {
      const std::size_t doubled = entries_.capacity() * 2;
      entries_.reserve(n > doubled ? n + n / 16 : doubled);
    }
    std::size_t cap = slots_.empty() ? 16 : slots_.size();
    while (cap < n * 2) cap <<= 1;
    if (cap > slots_.size()) rehash(cap);
  }
  void clear() {
    entries_.clear();
    std::fill(slots_.begin(), slots_.end(), 0);
  }

  iterator find(const K& k) {
    std::size_t i = locate(k);
    return i == kMissing ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(i);
  }
  const_iterator find(const K& k) const {
    std::size_t i = locate(k);
    return i == kMissing ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(i);
  }
  bool contains(const K& k) const { return locate(k) != kMissing; }

  // Inserts the entry made by `make()` unless the key is present; returns (entry, inserted).
  template <class Make>
  std::pair<iterator, bool> insert_with(const K& k, Make make) {
    if ((entries_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const std::uint64_t h = H{}(k);
    const std::uint64_t tag = h >> 32;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      std::uint64_t slot = slots_[s];
      if (slot == 0) {
        slots_[s] = (tag << 32) | (entries_.size() + 1);
        entries_.push_back(make());
        return {entries_.end() - 1, true};
      }
      if ((slot >> 32) == tag) {
        std::size_t i = (slot & 0xffffffffULL) - 1;
        if (KeyOf::key(entries_[i]) == k) return {entries_.begin() + static_cast<std::ptrdiff_t>(i), false};
      }
    }
  }

 protected:
  static constexpr std::size_t kMissing = SIZE_MAX;

  std::size_t locate(const K& k) const {
    if (entries_.empty()) return kMissing;
    const std::uint64_t h = H{}(k);
    const std::uint64_t tag = h >> 32;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      std::uint64_t slot = slots_[s];
      if (slot == 0) return kMissing;
      if ((slot >> 32) == tag) {
        std::size_t i = (slot & 0xffffffffULL) - 1;
        if (KeyOf::key(entries_[i]) == k) return i;
      }
    }
  }

  void rehash(std::size_t cap) {
    slots_.assign(cap, 0);
    const std::size_t mask = cap - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::uint64_t h = H{}(KeyOf::key(entries_[i]));
      std::size_t s = h & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = ((h >> 32) << 32) | (i + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::uint64_t> slots_;  // 0 empty, else (hash >> 32) << 32 | (entry index + 1)
};

template <class K, class V, class H>
class DenseMap : public DenseTable<std::pair<K, V>, dense_detail::MapKey, K, H> {
  using Base = DenseTable<std::pair<K, V>, dense_detail::MapKey, K, H>;

 public:
  using typename Base::iterator;
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& k, Args&&... args) {
    return this->insert_with(k, [&] { return std::pair<K, V>(k, V(std::forward<Args>(args)...)); });
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(const K& k, Args&&... args) {
    return try_emplace(k, std::forward<Args>(args)...);
  }
  V& operator[](const K& k) { return try_emplace(k).first->second; }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& k, M&& v) {
    auto r = this->insert_with(k, [&] { return std::pair<K, V>(k, std::forward<M>(v)); });
    if (!r.second) r.first->second = std::forward<M>(v);
    return r;
  }
};

template <class K, class H>
class DenseSet : public DenseTable<K, dense_detail::SetKey, K, H> {
  using Base = DenseTable<K, dense_detail::SetKey, K, H>;

 public:
  std::pair<typename Base::iterator, bool> insert(const K& k) {
    return this->insert_with(k, [&] { return k; });
  }
};

}  // namespace vek
