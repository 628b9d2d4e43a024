#pragma once
// Hashing of the tree graph's maps. Keys come from other repositories, so the hash is seeded
// once per process from the secure random source: a peer cannot choose ids that all collide.
#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/types.hpp"

namespace vek::tree {

std::uint64_t process_seed();

class WordHasher {
 public:
  WordHasher() : h_(process_seed()) {}
  void word(std::uint64_t w) { h_ = std::rotl((h_ ^ w) * 0x9e3779b97f4a7c15ULL, 31); }
  void u32(std::uint32_t v) { word(static_cast<std::uint64_t>(v) + (1ULL << 32)); }
  template <std::size_t N>
  void fixed(const std::array<std::uint8_t, N>& b) {
    static_assert(N % 8 == 0);
    word(N);
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, b.data() + i, 8);
      word(w);
    }
  }
  std::uint64_t finish() const {
    std::uint64_t h = h_;
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
  }

 private:
  std::uint64_t h_;
};

struct SeededHash {
  std::size_t operator()(const NodeId& id) const noexcept {
    WordHasher h;
    h.fixed(id.bytes);
    return h.finish();
  }
  std::size_t operator()(const OpId& id) const noexcept {
    WordHasher h;
    h.fixed(id.change.bytes);
    h.u32(id.index);
    return h.finish();
  }
};

template <class K, class V>
using SeededMap = std::unordered_map<K, V, SeededHash>;

}  // namespace vek::tree
