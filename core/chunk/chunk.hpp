#pragma once
// Content-defined chunking (FastCDC with two masks): every content stored whole is cut at
// points that depend only on the bytes around them, so an edit changes only nearby chunks
// and equal contents give equal chunk lists.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/util/bytes.hpp"

namespace vek::chunk {

inline constexpr std::size_t kMinSize = 32768;     // no cut before this offset
inline constexpr std::size_t kNormalSize = 65536;  // the stricter mask applies below this
inline constexpr std::size_t kMaxSize = 262144;    // a chunk is cut here at the latest
inline constexpr std::uint64_t kFirstMask = 0x9122448891224488ULL;   // 18 bits
inline constexpr std::uint64_t kSecondMask = 0x8844221088442210ULL;  // 14 bits

// The bytes hashed (plain BLAKE3, extendable output) to make the gear table. Part of the
// stored format: changing them changes every blob id.
inline constexpr std::string_view kGearSeed = "vek1 fastcdc gear";

using GearTable = std::array<std::uint64_t, 256>;

// Built on first use, once per process; safe when first calls race.
const GearTable& gear_table();

// Length of the first chunk of `rest` (0 only when `rest` is empty).
[[nodiscard]] std::size_t cut_length(ByteView rest);

// The chunks of `content` as consecutive slices covering it exactly, in order. Empty content
// gives no chunks. The slices point into `content`; nothing is copied.
[[nodiscard]] std::vector<ByteView> split(ByteView content);

// The same cuts for a content that arrives in pieces of any size: a cut looks at most
// kMaxSize bytes ahead, so holding that much (plus the piece being fed) is enough to cut
// exactly where `split` would. Memory stays bounded by a few chunks whatever the content's
// length. `emit` sees each chunk once, in order; the view is valid only during the call.
class Streamer {
 public:
  using Emit = std::function<bool(ByteView)>;  // false stops: later feeds emit nothing
  explicit Streamer(Emit emit);

  // Takes the next bytes of the content; emits every chunk now known to be complete.
  // False once `emit` has asked to stop.
  bool feed(ByteView piece);
  // The content has ended: emits what is held. False once `emit` has asked to stop.
  bool finish();

 private:
  bool cut_while_full(bool at_end);

  Emit emit_;
  Bytes held_;
  std::size_t start_ = 0;  // the first byte of `held_` not yet emitted
  bool stopped_ = false;
};

}  // namespace vek::chunk
