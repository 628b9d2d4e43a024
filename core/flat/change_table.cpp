/*
 * Indexes the change records of a body without copying them. `read` walks the records once,
 * filling `starts_` and `keys_` in parallel and then the buckets over them; `find` narrows from
 * leading bits to key to whole hash. The accessors rely on that walk and check no bounds, so an
 * index must be below size(), which is also what `find` returns for a miss. The table and its
 * records view the body, which must outlive them.
 */
#include "core/flat/change_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/cbor/cbor.hpp"
#include "core/flat/cursor.hpp"
#include "core/util/utf8.hpp"
#include "core/util/little_endian.hpp"

namespace vek::flat {

namespace {

// The smallest record, as the decoder counts it: hash, change id, dep count, author, wall,
// logical, message length and kind.
constexpr std::size_t kMinChange = 32 + 16 + 4 + 32 + 8 + 4 + 4 + 1;
constexpr std::size_t kDepsAt = 32 + 16 + 4;

// Read as big-endian, keys compare as integers in the same order as the hash bytes do, which the
// buckets and the early stop in `find` depend on.
std::uint64_t key_of(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return std::endian::native == std::endian::little ? std::byteswap(v) : v;
}

Hash hash_of(const std::uint8_t* p) {
  Hash h;
  std::memcpy(h.bytes.data(), p, 32);
  return h;
}


// Past one record, checking what the decoder checks; false when it would refuse it.
bool skip_change(ByteView body, std::size_t& pos) {
  const std::size_t left = body.size() - pos;
  if (left < kDepsAt) return false;
  const std::uint64_t deps = load_u32le(body.data() + pos + 48);
  // The count is held in 64 bits, so the product cannot wrap. Passing this test also keeps the
  // subtraction below from underflowing.
  if (deps * 32 > left - kDepsAt) return false;
  std::size_t at = pos + kDepsAt + 32 * static_cast<std::size_t>(deps);
  if (body.size() - at < 32 + 8 + 4 + 4) return false;
  at += 32 + 8 + 4;
  const std::uint32_t length = load_u32le(body.data() + at);
  at += 4;
  // The extra 1 is the kind byte after the message. With two dependencies and a 5-byte message a
  // record takes 52 + 64 + 48 + 5 + 1 = 170 bytes.
  if (body.size() - at < std::uint64_t{length} + 1) return false;
  if (!utf8::is_valid(body.subspan(at, length))) return false;
  at += length;
  if (body[at] > 2) return false;
  pos = at + 1;
  return true;
}

}  // namespace

// The message is copied, so the result does not depend on the body for it.
ChangeMeta ChangeRecord::meta() const {
  ChangeMeta m;
  m.deps.reserve(dep_count());
  for (std::size_t i = 0; i < dep_count(); ++i) m.deps.push_back(dep(i));
  m.message = std::string(message);
  m.change_id = change_id;
  m.author = author;
  m.wall = wall;
  m.logical = logical;
  m.kind = kind;
  return m;
}

std::optional<ChangeTable> ChangeTable::read(ByteView body) {
  // The upper limit lets record starts fit in 32 bits.
  if (body.size() < kHeader.size() + 4 || body.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (std::memcmp(body.data(), kHeader.data(), kHeader.size()) != 0) return std::nullopt;
  std::size_t pos = kHeader.size();
  const std::uint64_t n = load_u32le(body.data() + pos);
  pos += 4;
  // Bounds the claimed count by the bytes present before memory is reserved for it.
  if (n * kMinChange > body.size() - pos) return std::nullopt;
  ChangeTable t;
  t.body_ = body;
  t.starts_.reserve(static_cast<std::size_t>(n));
  t.keys_.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i != 0 && std::memcmp(body.data() + t.starts_.back(), body.data() + pos, 32) >= 0) return std::nullopt;
    t.starts_.push_back(static_cast<std::uint32_t>(pos));
    t.keys_.push_back(key_of(body.data() + pos));
    if (!skip_change(body, pos)) return std::nullopt;
  }
  t.end_ = pos;
  // Takes the leading bits so that buckets number at most the records once there are two: 1000
  // records give 9 bits, 512 buckets and a shift of 55. The lower clamp keeps the shift below 64
  // for an empty table.
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 1, 1, 24);
  t.shift_ = 64 - bits;
  const std::size_t buckets = std::size_t{1} << bits;
  // The extra entry closes the last bucket. Three keys with top bits 0, 0, 1 give the bounds 0, 2,
  // 3; an empty bucket has equal bounds.
  t.buckets_.resize(buckets + 1);
  std::size_t i = 0;
  for (std::size_t b = 0; b <= buckets; ++b) {
    while (i < t.keys_.size() && (t.keys_[i] >> t.shift_) < b) ++i;
    t.buckets_[b] = static_cast<std::uint32_t>(i);
  }
  return t;
}

std::size_t ChangeTable::find(const Hash& hash) const {
  const std::uint64_t key = key_of(hash.bytes.data());
  const std::size_t b = static_cast<std::size_t>(key >> shift_);
  // The keys ascend within the bucket too; equal keys are told apart by the whole hash.
  for (std::size_t i = buckets_[b], end = buckets_[b + 1]; i < end && keys_[i] <= key; ++i)
    if (keys_[i] == key && std::memcmp(body_.data() + starts_[i], hash.bytes.data(), 32) == 0) return i;
  return starts_.size();
}

Hash ChangeTable::hash_at(std::size_t i) const { return hash_of(body_.data() + starts_[i]); }

ChangeId ChangeTable::change_id_at(std::size_t i) const {
  Id16Bytes b;
  std::memcpy(b.data(), body_.data() + starts_[i] + 32, 16);
  return ChangeId::from(b);
}

std::size_t ChangeTable::dep_count_at(std::size_t i) const { return load_u32le(body_.data() + starts_[i] + 48); }

// `k` must be below the record's dependency count, or later fields are read as a hash.
Hash ChangeTable::dep_at(std::size_t i, std::size_t k) const { return hash_of(body_.data() + starts_[i] + kDepsAt + 32 * k); }

void ChangeTable::append_deps_at(std::size_t i, std::vector<Hash>& out) const {
  for (std::size_t k = 0, n = dep_count_at(i); k < n; ++k) out.push_back(dep_at(i, k));
}

ChangeRecord ChangeTable::at(std::size_t i) const {
  const std::uint8_t* p = body_.data() + starts_[i];
  ChangeRecord r;
  r.hash = hash_at(i);
  r.change_id = change_id_at(i);
  const std::size_t deps = dep_count_at(i);
  r.deps = body_.subspan(starts_[i] + kDepsAt, 32 * deps);
  p += kDepsAt + 32 * deps;
  r.author = hash_of(p);
  p += 32;
  r.wall = load_u64le(p);
  p += 8;
  r.logical = load_u32le(p);
  p += 4;
  const std::uint32_t length = load_u32le(p);
  p += 4;
  r.message = std::string_view(reinterpret_cast<const char*>(p), length);
  // The cast needs no check, as `skip_change` refused kinds above 2.
  r.kind = static_cast<ChangeKind>(p[length]);
  return r;
}

}  // namespace vek::flat
