#include "core/lines/lines.hpp"

#include <cstring>

#include "core/cbor/cbor.hpp"
#include "core/error/unreachable.hpp"

namespace vek {
namespace {
const std::shared_ptr<const Bytes>& empty_buffer() {
  static const auto b = std::make_shared<const Bytes>();
  return b;
}
}  // namespace

Lines::Lines() {
  static const auto empty = std::make_shared<const Table>(Table{{}, empty_buffer()});
  t_ = empty;
}

Lines Lines::make(Buffer text) {
  Table t;
  const Bytes& b = *text;
  const std::uint8_t* base = b.data();
  std::size_t pos = 0, n = b.size();
  while (pos < n) {
    auto* nl = static_cast<const std::uint8_t*>(std::memchr(base + pos, '\n', n - pos));
    if (!nl) break;
    pos = static_cast<std::size_t>(nl - base) + 1;
    t.ends.push_back(pos);
  }
  if (n > 0 && (t.ends.empty() || t.ends.back() != n)) t.ends.push_back(n);
  t.text = std::move(text);
  return Lines(std::make_shared<const Table>(std::move(t)));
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
  t.ends.reserve(slices.size());
  for (auto s : slices) {
    buf->insert(buf->end(), s.begin(), s.end());
    t.ends.push_back(buf->size());
  }
  t.text = std::move(buf);
  return Lines(std::make_shared<const Table>(std::move(t)));
}

Lines Lines::from_slices(const std::vector<Bytes>& slices) {
  std::vector<ByteView> views(slices.begin(), slices.end());
  return from_slices(std::span<const ByteView>(views));
}

ByteView Lines::line(std::size_t i) const {
  if (i >= t_->ends.size()) VEK_UNREACHABLE("line index out of bounds");
  std::uint64_t start = i == 0 ? 0 : t_->ends[i - 1], end = t_->ends[i];
  if (start > end || end > t_->text->size()) VEK_UNREACHABLE("line table out of bounds");
  return ByteView(t_->text->data() + start, end - start);
}

bool Lines::is_well_formed() const {
  std::size_t n = len();
  for (std::size_t i = 0; i < n; ++i) {
    ByteView l = line(i);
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
