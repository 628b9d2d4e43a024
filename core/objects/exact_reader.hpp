#pragma once
// A reader of record parts in exactly the form their encoders write: canonical heads, 32-byte
// hashes, 32-bit indices, vertices. Any other byte makes a step fail, with no error value: the
// callers go back to their general decoder, which tells what is wrong. Its head is
// cbor::read_head's canonical check inlined without the error value: it runs several times per
// atom of every grown graph, where the shared reader cost 3 % more of a checkpoint commit.
#include <cstdint>
#include <cstring>

#include "core/cbor/cbor.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"

namespace vek::objects {

struct ExactReader {
  ByteView b;
  std::size_t pos = 0;

  bool at_end() const { return pos >= b.size(); }

  // A head of `major`, its argument in `arg`.
  bool head(std::uint8_t major, std::uint64_t& arg) {
    if (pos >= b.size()) return false;
    const std::uint8_t first = b[pos++];
    if ((first >> 5) != major) return false;
    const std::uint8_t info = first & 31;
    if (info < 24) {
      arg = info;
      return true;
    }
    const std::size_t width = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    if (width == 0 || b.size() - pos < width) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[pos++];
    const std::uint64_t least = width == 1 ? 24 : width == 2 ? 256 : width == 4 ? 65536 : 0x100000000ULL;
    if (v < least) return false;  // not the shortest head
    arg = v;
    return true;
  }
  // A key of a map: the unsigned `expected`.
  bool key(std::uint64_t expected) {
    std::uint64_t k = 0;
    return head(cbor::kUint, k) && k == expected;
  }
  // A byte string, viewed where it lies.
  bool bytes(ByteView& out) {
    std::uint64_t n = 0;
    if (!head(cbor::kBytes, n) || b.size() - pos < n) return false;
    out = b.subspan(pos, n);
    pos += n;
    return true;
  }
  bool hash(Hash& h) {
    std::uint64_t n = 0;
    if (!head(cbor::kBytes, n) || n != h.bytes.size() || b.size() - pos < n) return false;
    std::memcpy(h.bytes.data(), b.data() + pos, n);
    pos += n;
    return true;
  }
  bool index(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!head(cbor::kUint, v) || v > 0xffffffffULL) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  // The unsigned 0 or 1 (start, end) or [change hash, index].
  bool vertex(Vertex& v) {
    if (pos >= b.size()) return false;
    if (b[pos] == 0x00 || b[pos] == 0x01) {
      v = b[pos++] == 0x00 ? Vertex::start() : Vertex::end();
      return true;
    }
    std::uint64_t n = 0;
    if (!head(cbor::kArray, n) || n != 2) return false;
    v.tag = Vertex::Tag::Atom;
    return hash(v.atom.change) && index(v.atom.index);
  }
  // The null item, passed over.
  bool null() {
    if (pos >= b.size() || b[pos] != 0xf6) return false;
    ++pos;
    return true;
  }
};

}  // namespace vek::objects
