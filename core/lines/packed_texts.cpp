/*
 * Joins the bytes of several line tables into one zstd frame, noting where each text starts, and
 * later expands the whole frame at once. Callers test each table with packable first, because pack
 * takes the lines as they come and keeps only bytes and counts.
 */
#include "core/lines/packed_texts.hpp"

#include <zstd.h>

#include <algorithm>
#include <string_view>

#include "core/util/count_byte.hpp"

namespace vek {

namespace {

// The fastest level: the frame is made once and read back a few times within one command.
constexpr int kLevel = 1;

}  // namespace

bool PackedTexts::packable(const Lines& lines) {
  const std::size_t n = lines.len();
  if (n == 0) return false;
  std::size_t ended = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const ByteView line = lines.line(i);
    if (line.empty()) return false;
    const bool ends = line.back() == '\n';
    if (!ends && i + 1 < n) return false;
    ended += ends ? 1 : 0;
  }
  // Every line but the last ends with its only newline: no newline lies inside one.
  const ByteView all(lines.text()->data(), lines.byte_len());
  // Lines "a\n", "b\n", "c" give 2 ended lines and 2 newlines, so they pass. A single line
  // "a\nb\n" gives 1 against 2 and fails.
  return util::count_byte(std::string_view(reinterpret_cast<const char*>(all.data()), all.size()), '\n') == ended;
}

std::shared_ptr<const PackedTexts> PackedTexts::pack(std::span<const Lines* const> texts) {
  auto out = std::make_shared<PackedTexts>();
  out->texts_.reserve(texts.size());
  std::uint64_t at = 0;
  for (const Lines* l : texts) {
    const std::uint64_t size = l->byte_len();
    out->texts_.push_back({at, size, static_cast<std::uint32_t>(l->len()), l->encoded_len(0, l->len())});
    at += size;
  }
  out->raw_size_ = at;
  Bytes raw;
  raw.reserve(at);
  // Must keep the order of the loop above: texts of 10 and 5 bytes were given offsets 0 and 10.
  for (const Lines* l : texts) raw.insert(raw.end(), l->text()->data(), l->text()->data() + l->byte_len());
  Bytes frame(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), kLevel);
  if (ZSTD_isError(n)) return nullptr;
  frame.resize(n);
  frame.shrink_to_fit();
  out->frame_ = std::move(frame);
  return out;
}

bool PackedTexts::expand(Bytes& out) const {
  out.resize(raw_size_);
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), frame_.data(), frame_.size());
  // A shorter result can decompress without an error, so the size is compared too.
  return !ZSTD_isError(n) && n == raw_size_;
}

}  // namespace vek
