/*
 * Holds a text as one shared, immutable buffer plus a table of line ends, so copying a Lines value
 * shares both. Ends are stored in 32 bits when the whole text allows it and in 64 bits otherwise.
 * Texts are split at newlines by make, whereas from_slices takes the given slices as lines
 * unchanged, and is_well_formed tells whether these are lines that splitting would give.
 */
#include "core/lines/lines.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/cbor/cbor.hpp"
#include "core/error/unreachable.hpp"
#include "core/util/count_byte.hpp"

namespace vek {
namespace {
const std::shared_ptr<const Bytes>& empty_buffer() {
  static const auto b = std::make_shared<const Bytes>();
  return b;
}
}  // namespace

// Default values share one table, which has a real empty buffer so that text is not null.
Lines::Lines() {
  static const auto empty = std::make_shared<const Table>(Table{{}, {}, empty_buffer()});
  t_ = empty;
}

namespace {

bool fits_narrow(std::uint64_t size) { return size <= std::numeric_limits<std::uint32_t>::max(); }

// One end after each newline, and the end of a last line without one. The lines are counted
// first so that the table is taken at its size rather than grown by doubling.
template <class End>
std::vector<End> line_ends(const Bytes& b) {
  const std::uint8_t* base = b.data();
  const std::size_t n = b.size();
  std::vector<End> ends;
  ends.reserve(util::count_byte(std::string_view(reinterpret_cast<const char*>(base), n), '\n') +
               (n > 0 && b.back() != '\n' ? 1 : 0));
  std::size_t pos = 0;
  while (pos < n) {
    auto* nl = static_cast<const std::uint8_t*>(std::memchr(base + pos, '\n', n - pos));
    if (!nl) break;
    // An end lies just past its newline: "a\nbc" gives 2 and, from the tail below, 4. A text
    // ending in a newline gets no extra empty line.
    pos = static_cast<std::size_t>(nl - base) + 1;
    ends.push_back(static_cast<End>(pos));
  }
  if (pos < n) ends.push_back(static_cast<End>(n));
  return ends;
}

}  // namespace

Lines Lines::from_table(Table t) { return Lines(std::make_shared<const Table>(std::move(t))); }

Lines Lines::make(Buffer text) {
  Table t;
  if (fits_narrow(text->size())) t.ends = line_ends<std::uint32_t>(*text);
  else t.wide_ends = line_ends<std::uint64_t>(*text);
  // Moved only after the ends have been computed from it.
  t.text = std::move(text);
  return from_table(std::move(t));
}

Lines Lines::from_bytes(ByteView text) {
  return make(std::make_shared<const Bytes>(text.begin(), text.end()));
}

Lines Lines::from_slices(std::span<const ByteView> slices) {
  Table t;
  auto buf = std::make_shared<Bytes>();
  std::size_t total = 0;
  for (auto s : slices) total += s.size();
  buf->reserve(total);
  const bool narrow = fits_narrow(total);
  (narrow ? t.ends.reserve(slices.size()) : t.wide_ends.reserve(slices.size()));
  for (auto s : slices) {
    buf->insert(buf->end(), s.begin(), s.end());
    // No end exceeds the total that chose the width, so the cast loses nothing. An empty slice
    // repeats the previous end and becomes an empty line.
    if (narrow) t.ends.push_back(static_cast<std::uint32_t>(buf->size()));
    else t.wide_ends.push_back(buf->size());
  }
  t.text = std::move(buf);
  return from_table(std::move(t));
}

Lines Lines::from_slices(const std::vector<Bytes>& slices) {
  // The views need to live only for this call, since the bytes are copied.
  std::vector<ByteView> views(slices.begin(), slices.end());
  return from_slices(std::span<const ByteView>(views));
}

ByteView Lines::line(std::size_t i) const {
  if (i >= len()) VEK_UNREACHABLE("line index out of bounds");
  std::uint64_t start = i == 0 ? 0 : end_of(i - 1), end = end_of(i);
  if (start > end || end > t_->text->size()) VEK_UNREACHABLE("line table out of bounds");
  // Points into the shared buffer, so the view is good only while some Lines value keeps the table
  // alive.
  return ByteView(t_->text->data() + start, end - start);
}

bool Lines::is_well_formed() const {
  std::size_t n = len();
  for (std::size_t i = 0; i < n; ++i) {
    ByteView l = line(i);
    // Must come before the search below, where size() - 1 would wrap around for an empty line.
    if (l.empty()) return false;
    if (i + 1 < n && l.back() != '\n') return false;
    if (std::memchr(l.data(), '\n', l.size() - 1)) return false;
  }
  return true;
}

std::uint64_t Lines::encoded_len(std::size_t i, std::size_t j) const {
  std::uint64_t total = 0;
  for (std::size_t k = i; k < j; ++k) {
    std::size_t len = line(k).size();
    // Size of lines i up to but not including j as CBOR byte strings: lengths 10 and 30 need heads
    // of 1 and 2 bytes, 43 in all.
    total += len + cbor::head_size(len);
  }
  return total;
}

std::vector<Bytes> Lines::copy_lines(std::size_t i, std::size_t j) const {
  std::vector<Bytes> out;
  for (std::size_t k = i; k < j; ++k) {
    ByteView l = line(k);
    out.emplace_back(l.begin(), l.end());
  }
  return out;
}

ByteView LineRef::text() const {
  if (index >= lines.len()) VEK_UNREACHABLE("line index out of range");
  return lines.line(index);
}

}  // namespace vek
