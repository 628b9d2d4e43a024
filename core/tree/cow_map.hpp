#pragma once
// A hash map whose copies share its entries: it is cut into shards by the keys' hashes, a copy
// shares every shard, and a shard is copied only when one of its holders writes to it. Copying
// a large map then costs a handle per shard, and a write after a copy costs one shard, so a
// state copied to be changed a little costs in step with the change rather than with its size.
// It answers as the standard hash map does, apart from the order of iteration (which nothing
// may depend on) and these points: a shard shared with a copy is copied on first write, so a
// pointer taken before that write may point into the copy's entries; and the end() of a map
// written to is still its end().
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph/seeded_hash.hpp"

namespace vek {

template <class K, class V, class H = SeededHash<K>>
class CowMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using size_type = std::size_t;
  using Shard = std::unordered_map<K, V, H>;

 private:
  using ShardPtr = std::shared_ptr<Shard>;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CowMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using Inner = std::conditional_t<Const, typename Shard::const_iterator, typename Shard::iterator>;

    Iter() = default;
    // A map's iterator converts to its const one.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : shards_(o.shards_), at_(o.at_), inner_(o.inner_) {}

    reference operator*() const { return *inner_; }
    pointer operator->() const { return &*inner_; }
    Iter& operator++() {
      ++inner_;
      if (inner_ == shard().end()) {
        ++at_;
        settle();
      }
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) {
      if (a.at_ != b.at_) return false;
      return a.shards_ == nullptr || b.shards_ == nullptr || a.at_ >= a.shards_->size() || a.inner_ == b.inner_;
    }

   private:
    friend class CowMap;
    template <bool>
    friend class Iter;
    using Shards = std::conditional_t<Const, const std::vector<ShardPtr>, std::vector<ShardPtr>>;

    Iter(Shards* shards, std::size_t at, Inner inner) : shards_(shards), at_(at), inner_(inner) {}
    static Iter end_of(Shards* shards) { return Iter(shards, shards->size(), Inner{}); }
    // From shard `at_` on, the first entry there is (or the end).
    void settle() {
      while (at_ < shards_->size() && (!(*shards_)[at_] || (*shards_)[at_]->empty())) ++at_;
      if (at_ < shards_->size()) inner_ = shard().begin();
    }
    auto& shard() const { return *(*shards_)[at_]; }

    Shards* shards_ = nullptr;
    std::size_t at_ = 0;
    Inner inner_{};
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  CowMap() = default;
  CowMap(std::initializer_list<value_type> init) {
    for (const auto& v : init) insert(v);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator begin() const {
    const_iterator it(&shards_, 0, {});
    it.settle();
    return it;
  }
  const_iterator end() const { return const_iterator::end_of(&shards_); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  // Iterating to write takes every shard for this map alone.
  iterator begin() {
    for (std::size_t s = 0; s < shards_.size(); ++s)
      if (shards_[s]) own(s);
    iterator it(&shards_, 0, {});
    it.settle();
    return it;
  }
  iterator end() { return iterator::end_of(&shards_); }

  const_iterator find(const K& k) const {
    if (size_ == 0) return end();
    const std::size_t s = shard_of(k);
    if (!shards_[s]) return end();
    auto it = static_cast<const Shard&>(*shards_[s]).find(k);
    if (it == shards_[s]->cend()) return end();
    return const_iterator(&shards_, s, it);
  }
  iterator find(const K& k) {
    if (size_ == 0) return end();
    const std::size_t s = shard_of(k);
    if (!shards_[s] || !shards_[s]->contains(k)) return end();
    Shard& shard = own(s);
    return iterator(&shards_, s, shard.find(k));
  }
  bool contains(const K& k) const {
    if (size_ == 0) return false;
    const ShardPtr& p = shards_[shard_of(k)];
    return p && p->contains(k);
  }
  std::size_t count(const K& k) const { return contains(k) ? 1 : 0; }
  const V& at(const K& k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("CowMap::at");
    return it->second;
  }
  V& at(const K& k) {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("CowMap::at");
    return it->second;
  }

  V& operator[](const K& k) { return try_emplace(k).first->second; }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& k, Args&&... args) {
    grow_for(size_ + 1);
    const std::size_t s = shard_of(k);
    Shard& shard = own(s);
    auto [it, added] = shard.try_emplace(k, std::forward<Args>(args)...);
    if (added) ++size_;
    return {iterator(&shards_, s, it), added};
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(K&& k, Args&&... args) {
    grow_for(size_ + 1);
    const std::size_t s = shard_of(k);
    Shard& shard = own(s);
    auto [it, added] = shard.try_emplace(std::move(k), std::forward<Args>(args)...);
    if (added) ++size_;
    return {iterator(&shards_, s, it), added};
  }
  template <class KK, class VV>
  std::pair<iterator, bool> emplace(KK&& k, VV&& v) {
    return try_emplace(K(std::forward<KK>(k)), std::forward<VV>(v));
  }
  std::pair<iterator, bool> insert(const value_type& v) { return try_emplace(v.first, v.second); }
  std::pair<iterator, bool> insert(value_type&& v) { return try_emplace(K(v.first), std::move(v.second)); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  template <class VV>
  std::pair<iterator, bool> insert_or_assign(const K& k, VV&& v) {
    auto r = try_emplace(k, std::forward<VV>(v));
    if (!r.second) r.first->second = std::forward<VV>(v);
    return r;
  }

  std::size_t erase(const K& k) {
    if (!contains(k)) return 0;
    own(shard_of(k)).erase(k);
    --size_;
    return 1;
  }
  // The iterator comes from this map's own find or iteration, so its shard is this map's.
  iterator erase(iterator it) {
    const std::size_t s = it.at_;
    auto next = shards_[s]->erase(it.inner_);
    --size_;
    iterator out(&shards_, s, next);
    if (next == shards_[s]->end()) {
      ++out.at_;
      out.settle();
    }
    return out;
  }
  iterator erase(const_iterator it) { return erase(find(it->first)); }

  void clear() {
    shards_.clear();
    size_ = 0;
  }
  void reserve(std::size_t n) { grow_for(n); }

  friend bool operator==(const CowMap& a, const CowMap& b) {
    if (a.size_ != b.size_) return false;
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end() || !(it->second == v)) return false;
    }
    return true;
  }

 private:
  // Shards hold about this many entries at most on average before they are cut in two.
  static constexpr std::size_t kShardSize = 64;

  std::size_t shard_of(const K& k) const {
    if (bits_ == 0) return 0;
    const std::uint64_t h = static_cast<std::uint64_t>(H{}(k)) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> (64 - bits_));
  }

  // The shard for this map alone: made when missing, copied when a copy of the map holds it.
  Shard& own(std::size_t s) {
    if (shards_.empty()) shards_.resize(1);
    ShardPtr& p = shards_[s];
    if (!p) p = std::make_shared<Shard>();
    else if (p.use_count() > 1) p = std::make_shared<Shard>(*p);
    return *p;
  }

  // Cuts the shards until `n` entries fit; entries of shards this map holds alone move as they
  // are, so that pointers to them stay good.
  void grow_for(std::size_t n) {
    if (shards_.empty()) shards_.resize(1);
    unsigned bits = bits_;
    while ((kShardSize << bits) < n && bits < 16) ++bits;
    if (bits == bits_) return;
    std::vector<ShardPtr> next(std::size_t{1} << bits);
    bits_ = bits;
    for (ShardPtr& p : shards_) {
      if (!p) continue;
      auto place = [&](auto&& entry_key) -> Shard& {
        ShardPtr& q = next[shard_of(entry_key)];
        if (!q) q = std::make_shared<Shard>();
        return *q;
      };
      if (p.use_count() == 1) {
        while (!p->empty()) {
          auto node = p->extract(p->begin());
          place(node.key()).insert(std::move(node));
        }
      } else {
        for (const auto& [k, v] : *p) place(k).emplace(k, v);
      }
    }
    shards_ = std::move(next);
  }

  std::vector<ShardPtr> shards_;
  std::size_t size_ = 0;
  unsigned bits_ = 0;
};

}  // namespace vek
