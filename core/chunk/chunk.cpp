#include "core/chunk/chunk.hpp"

#include <algorithm>

#include "core/hash/hash.hpp"

namespace vek::chunk {

namespace {

GearTable build_gear_table() {
  std::array<std::uint8_t, 256 * 8> stream{};
  hash::Hasher h;
  h.update(as_bytes(kGearSeed));
  h.finalize_xof(stream);
  GearTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::uint64_t v = 0;
    for (std::size_t b = 0; b < 8; ++b) v |= std::uint64_t{stream[8 * i + b]} << (8 * b);
    table[i] = v;
  }
  return table;
}

// The rolling loop: one load, one shift and one add per byte; no calls, no allocation.
inline std::size_t cut(const std::uint8_t* p, std::size_t n, const std::uint64_t* gear) {
  if (n <= kMinSize) return n;
  std::uint64_t h = 0;
  std::size_t i = kMinSize;
  const std::size_t end1 = std::min(n, kNormalSize);
  for (; i < end1; ++i) {
    h = (h << 1) + gear[p[i]];
    if ((h & kFirstMask) == 0) return i;
  }
  if (n <= kNormalSize) return n;
  const std::size_t end2 = std::min(n, kMaxSize);
  for (; i < end2; ++i) {
    h = (h << 1) + gear[p[i]];
    if ((h & kSecondMask) == 0) return i;
  }
  return end2;
}

}  // namespace

const GearTable& gear_table() {
  // A function-local static is initialised exactly once, even under racing first calls.
  static const GearTable table = build_gear_table();
  return table;
}

std::size_t cut_length(ByteView rest) { return cut(rest.data(), rest.size(), gear_table().data()); }

std::vector<ByteView> split(ByteView content) {
  std::vector<ByteView> out;
  if (content.empty()) return out;
  // Chunks average well above the minimum; reserving for it avoids regrowth on large inputs.
  out.reserve(content.size() / kNormalSize + 1);
  const std::uint64_t* gear = gear_table().data();
  const std::uint8_t* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    std::size_t len = cut(p, left, gear);
    out.emplace_back(p, len);
    p += len;
    left -= len;
  }
  return out;
}

Streamer::Streamer(Emit emit) : emit_(std::move(emit)) { held_.reserve(2 * kMaxSize); }

bool Streamer::cut_while_full(bool at_end) {
  const std::uint64_t* gear = gear_table().data();
  // With kMaxSize bytes at hand, the cut is the one the whole content gives; short of it,
  // only the content's end may be cut.
  while (!stopped_ && start_ < held_.size() && (at_end || held_.size() - start_ >= kMaxSize)) {
    const std::size_t len = cut(held_.data() + start_, held_.size() - start_, gear);
    if (!emit_(ByteView(held_.data() + start_, len))) stopped_ = true;
    start_ += len;
  }
  // Moving the short rest to the front keeps the buffer at about two chunks.
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
  return !stopped_;
}

bool Streamer::feed(ByteView piece) {
  while (!piece.empty() && !stopped_) {
    // Taken a chunk's worth at a time, so a large piece never grows the buffer past two.
    const std::size_t room = 2 * kMaxSize - held_.size();
    const std::size_t take = std::min(room, piece.size());
    held_.insert(held_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    piece = piece.subspan(take);
    if (!cut_while_full(false)) return false;
  }
  return !stopped_;
}

bool Streamer::finish() {
  if (stopped_) return false;
  return cut_while_full(true);
}

}  // namespace vek::chunk
