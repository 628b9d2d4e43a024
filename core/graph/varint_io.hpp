#pragma once
// The encoding of our own kept files (views and renderings of a file): varints of seven bits a
// byte, low first, and the head both start with. The reader never reads past its input and
// remembers its first failure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/util/bytes.hpp"

namespace vek::varint_io {

inline void put(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

struct Reader {
  ByteView in;
  std::size_t pos = 0;
  bool ok = true;

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= in.size()) break;
      const std::uint8_t b = in[pos++];
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }
  // A count of items each at least `unit` bytes long: never more than what is left.
  std::size_t count(std::size_t unit) {
    const std::uint64_t n = varint();
    if (!ok || n > (in.size() - pos) / unit) {
      ok = false;
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  ByteView take(std::size_t n) {
    if (!ok || n > in.size() - pos) {
      ok = false;
      return {};
    }
    ByteView out = in.subspan(pos, n);
    pos += n;
    return out;
  }
};

// Changes are named by their place in one sorted table: most lines share a handful of changes.
inline std::vector<Hash> change_table(std::vector<Hash> changes) { return hash::sorted_unique(std::move(changes)); }
inline std::uint64_t place_in(std::span<const Hash> table, const Hash& h) {
  return static_cast<std::uint64_t>(std::lower_bound(table.begin(), table.end(), h) - table.begin());
}

// The head every kept file starts with: its magic, the file node and graph key it was made
// for, then the change table.
inline void put_head(Bytes& out, std::string_view magic, const NodeId& node, const Hash& key,
                     std::span<const Hash> table) {
  out.insert(out.end(), magic.begin(), magic.end());
  out.insert(out.end(), node.bytes.begin(), node.bytes.end());
  out.insert(out.end(), key.bytes.begin(), key.bytes.end());
  put(out, table.size());
  for (const Hash& h : table) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
}

// The change table of a head made for `node` and `key`; none for any other head or a cut one.
inline std::optional<std::vector<Hash>> read_head(Reader& r, std::string_view magic, const NodeId& node,
                                                   const Hash& key) {
  const ByteView m = r.take(magic.size());
  if (!r.ok || std::memcmp(m.data(), magic.data(), magic.size()) != 0) return std::nullopt;
  const ByteView n = r.take(node.bytes.size());
  const ByteView k = r.take(key.bytes.size());
  if (!r.ok || !std::ranges::equal(n, node.bytes) || !std::ranges::equal(k, key.bytes)) return std::nullopt;
  std::vector<Hash> table(r.count(32));
  for (Hash& h : table) {
    const ByteView b = r.take(32);
    if (!r.ok) return std::nullopt;
    std::memcpy(h.bytes.data(), b.data(), 32);
  }
  if (!r.ok) return std::nullopt;
  return table;
}

}  // namespace vek::varint_io
