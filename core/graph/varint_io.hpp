#pragma once
// The little varint encoding of our own kept files (views and renderings of a file): seven bits
// a byte, low first. The reader never reads past its input and remembers its first failure.
#include <cstddef>
#include <cstdint>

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

}  // namespace vek::varint_io
