#pragma once
// The cheap seeded word hasher of graph maps. One seed per process, drawn from the secure
// random source, so map layouts cannot be predicted from outside; nothing depends on the
// iteration order these maps give.
#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/graph/dense_map.hpp"

#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/types.hpp"

namespace vek {

namespace detail {
std::uint64_t draw_process_seed();
}  // namespace detail

// Inline, so that a map lookup tests the guard in place rather than calling out for the seed.
inline std::uint64_t process_seed() {
  static const std::uint64_t seed = detail::draw_process_seed();
  return seed;
}

struct SeededHasher {
  std::uint64_t h = process_seed();

  void write_word(std::uint64_t w) { h = std::rotl((h ^ w) * 0x9e3779b97f4a7c15ULL, 31); }
  void write_u32(std::uint32_t v) { write_word(std::uint64_t{v} | (std::uint64_t{1} << 32)); }
  template <std::size_t N>
  void write_fixed(const std::array<std::uint8_t, N>& b) {
    static_assert(N % 8 == 0);
    write_word(N);
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, b.data() + i, 8);
      if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
      write_word(w);
    }
  }
  void write(const Hash& x) { write_fixed(x.bytes); }
  void write(const NodeId& x) { write_fixed(x.bytes); }
  void write(const AtomId& a) {
    write(a.change);
    write_u32(a.index);
  }
  void write(const OpId& o) {
    write(o.change);
    write_u32(o.index);
  }
  void write(const Vertex& v) {
    write_word(static_cast<std::uint64_t>(v.tag));
    if (v.is_atom()) write(v.atom);
  }
  std::uint64_t finish() const {
    std::uint64_t x = h;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
  }
};

// Functor for the standard containers.
template <class K>
struct SeededHash {
  std::size_t operator()(const K& k) const noexcept {
    SeededHasher s;
    s.write(k);
    return static_cast<std::size_t>(s.finish());
  }
};

template <class K, class V>
using SeededMap = std::unordered_map<K, V, SeededHash<K>>;
template <class K>
using SeededSet = std::unordered_set<K, SeededHash<K>>;

// The dense, insert-only tables of file graphs and their algorithms (see dense_map.hpp).
template <class K, class V>
using GraphMap = DenseMap<K, V, SeededHash<K>>;
template <class K>
using GraphSet = DenseSet<K, SeededHash<K>>;

}  // namespace vek
