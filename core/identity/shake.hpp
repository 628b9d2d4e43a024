#pragma once
// SHAKE128/256 as one-shot extendable-output functions over a message made of several parts.
#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/util/bytes.hpp"

namespace vek::shake {

enum class Variant : std::uint8_t { Shake128, Shake256 };

// Fills `out` with the first out.size() bytes of SHAKE over the concatenation of `parts`.
// The output stream of a message is fixed, so a longer request repeats a shorter one's bytes.
void xof(Variant v, std::initializer_list<ByteView> parts, std::span<std::uint8_t> out);

inline void shake128(std::initializer_list<ByteView> parts, std::span<std::uint8_t> out) {
  xof(Variant::Shake128, parts, out);
}
inline void shake256(std::initializer_list<ByteView> parts, std::span<std::uint8_t> out) {
  xof(Variant::Shake256, parts, out);
}

// Reads a SHAKE output stream byte by byte, for the samplers that need an open-ended amount.
// The first `initial` bytes are computed at once; more are drawn when those run out.
class Stream {
 public:
  Stream(Variant v, std::initializer_list<ByteView> parts, std::size_t initial);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint8_t next() {
    if (pos_ == buf_.size()) refill();
    return buf_[pos_++];
  }

 private:
  void refill();

  Variant variant_;
  Bytes input_;
  Bytes buf_;
  std::size_t pos_ = 0;
};

}  // namespace vek::shake
