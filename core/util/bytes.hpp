/*
 * Names the owning byte buffer and its read-only view, and turns text into either and back without
 * changing a byte.
 */
#pragma once
// Byte buffers shared by every module.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) {
  auto v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}
// `b` must not view `out` itself, since the insertion may move the storage it points to.
inline void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace vek
