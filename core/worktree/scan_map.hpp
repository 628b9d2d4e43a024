#pragma once
// The scan map: the files of a working copy by path, in path order. A large tree's scan holds
// one entry a file until its snapshot ends, so the entries lie in a few large blocks, their
// paths' bytes in one arena, and the order is a sorted list of pointers to them: no tree node,
// string or allocation of its own per file. An entry never moves once added.
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/worktree/scanned_entry.hpp"

namespace vek {

class ScanMap {
 public:
  using key_type = std::string_view;
  using mapped_type = ScannedEntry;
  // The path is a view of the map's own arena, valid as long as the map.
  using value_type = std::pair<const std::string_view, ScannedEntry>;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ScanMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    explicit Iter(value_type* const* at) : at_(at) {}
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : at_(o.raw()) {}  // NOLINT: a mutable iterator reads as a const one

    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    reference operator[](difference_type n) const { return *at_[n]; }
    Iter& operator++() { ++at_; return *this; }
    Iter operator++(int) { Iter t = *this; ++at_; return t; }
    Iter& operator--() { --at_; return *this; }
    Iter operator--(int) { Iter t = *this; --at_; return t; }
    Iter& operator+=(difference_type n) { at_ += n; return *this; }
    Iter& operator-=(difference_type n) { at_ -= n; return *this; }
    friend Iter operator+(Iter a, difference_type n) { return a += n; }
    friend Iter operator+(difference_type n, Iter a) { return a += n; }
    friend Iter operator-(Iter a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) { return a.at_ - b.at_; }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.at_ <=> b.at_; }
    value_type* const* raw() const { return at_; }

   private:
    value_type* const* at_ = nullptr;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  ScanMap() = default;
  // Any order; the first entry for a path counts, as in a map.
  ScanMap(std::initializer_list<value_type> items);
  ScanMap(ScanMap&& o) noexcept;
  ScanMap& operator=(ScanMap&& o) noexcept;
  ScanMap(const ScanMap& o);
  ScanMap& operator=(const ScanMap& o);
  ~ScanMap();

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  iterator begin() { return iterator(order_.data()); }
  iterator end() { return iterator(order_.data() + order_.size()); }
  const_iterator begin() const { return const_iterator(order_.data()); }
  const_iterator end() const { return const_iterator(order_.data() + order_.size()); }

  iterator find(std::string_view path);
  const_iterator find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != end(); }
  // The first entry whose path is not below `path`.
  const_iterator lower_bound(std::string_view path) const { return const_iterator(first_not_below(path)); }
  // The entry at a path the caller knows is held (anything else stops the program).
  ScannedEntry& at(std::string_view path);
  const ScannedEntry& at(std::string_view path) const;
  // The entry at a path, added empty when not held.
  ScannedEntry& operator[](std::string_view path);
  // Adds the entry unless the path is held (then the held one stays).
  std::pair<iterator, bool> emplace(std::string_view path, ScannedEntry entry);
  // Adds the entry, or replaces the held one.
  std::pair<iterator, bool> insert_or_assign(std::string_view path, ScannedEntry entry);

  // Building in bulk: entries added in any order, no path twice, and put in order once by
  // put_in_order() before any other use of the map.
  value_type& add_unordered(std::string_view path, ScannedEntry entry);
  void put_in_order();
  // Takes in every entry of `other`, which holds none of this map's paths; both in order.
  void merge(ScanMap&& other);
  // The entries of `parts` (built with add_unordered, no path in two of them), put in the
  // order the caller found for them: `order` holds each of their entries once, in path order.
  // The entries stay where they lie; the parts are left empty.
  static ScanMap of_parts(std::span<ScanMap> parts, std::vector<value_type*> order);

 private:
  value_type& store(std::string_view path, ScannedEntry&& entry);
  std::string_view keep_path(std::string_view path);
  value_type* const* first_not_below(std::string_view path) const;

  // Blocks of entries, each filled up to the capacity it was made with, so that no entry
  // moves; and blocks of path bytes.
  std::vector<std::vector<value_type>> blocks_;
  std::vector<std::unique_ptr<char[]>> path_blocks_;
  char* path_next_ = nullptr;
  std::size_t path_left_ = 0;
  std::size_t path_block_size_ = 0;
  std::vector<value_type*> order_;
};

}  // namespace vek
