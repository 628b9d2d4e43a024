/*
 * Computes BLAKE3 digests, names objects by them, and converts and orders the resulting hashes. An
 * object's id covers a header, built from its kind's name and body length, followed by the body
 * itself. Long inputs first go to in_pieces, which may decline; the one-pass hasher then gives the
 * same digest. Hasher serves input that arrives in parts, holding its own state between updates.
 */
#include "core/hash/hash.hpp"

#include <algorithm>

#include <blake3.h>
#include "core/hash/pieces.hpp"
#include "core/util/hex.hpp"

namespace vek {

Hash Hash::from(ByteView b) {
  Hash h;
  std::memcpy(h.bytes.data(), b.data(), std::min(b.size(), h.bytes.size()));
  return h;
}

bool Hash::is_zero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string Hash::to_hex() const { return hex::encode(bytes); }

std::string Hash::to_hex_prefix(std::size_t n) const { return to_hex().substr(0, std::min<std::size_t>(n, 64)); }

std::string Hash::fmt_short() const {
  // Appending, not "#" + text: g++ 12 at -O3 reports a false -Wrestrict on the latter.
  std::string out = "#";
  out += to_hex_prefix(12);
  return out;
}

std::optional<Hash> Hash::from_hex(std::string_view text) {
  Hash h;
  if (!hex::decode_into(text, h.bytes)) return std::nullopt;
  return h;
}

bool Hash::matches_prefix(std::string_view text) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Keeps i / 2 within the 32 bytes; an empty text matches every hash.
  if (text.size() > 2 * bytes.size()) return false;
  // Digit by digit, without making the whole text: this runs once per file a status reads.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t b = bytes[i / 2];
    // Even positions take the high four bits: for a first byte of 0xa3, position 0 must be 'a' and
    // position 1 '3'.
    if (text[i] != kDigits[i % 2 == 0 ? b >> 4 : b & 15]) return false;
  }
  return true;
}

namespace hash {

void sort_in_place(std::vector<Hash>& hashes) {
  // Head and dependency lists are mostly stored sorted already and run to thousands on a long
  // history: one pass finds them so (sorting 1,500 heads again took 200,000 instructions).
  const auto rest = std::is_sorted_until(hashes.begin(), hashes.end());
  if (rest == hashes.end()) return;
  // Two sorted lists one after the other (a merge's two sides' heads) are merged, not sorted.
  if (std::is_sorted(rest, hashes.end()))
    std::inplace_merge(hashes.begin(), rest, hashes.end());
  else
    std::sort(hashes.begin(), hashes.end());
}

void sort_unique_in_place(std::vector<Hash>& hashes) {
  sort_in_place(hashes);
  // std::unique drops only adjacent repeats, so the sort has to come first.
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
}

std::vector<Hash> sorted_unique(std::vector<Hash> hashes) {
  sort_unique_in_place(hashes);
  return hashes;
}

struct Hasher::State {
  blake3_hasher h;
};

Hasher::Hasher() : state_(new State) { blake3_hasher_init(&state_->h); }
Hasher::~Hasher() { delete state_; }
void Hasher::update(ByteView data) { blake3_hasher_update(&state_->h, data.data(), data.size()); }
// Finalizing leaves the BLAKE3 state unchanged, so more updates may follow and a later call covers
// the longer input.
Hash Hasher::finalize() const {
  Hash out;
  blake3_hasher_finalize(&state_->h, out.bytes.data(), out.bytes.size());
  return out;
}
void Hasher::finalize_xof(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
}

Hash blake3(ByteView data) {
  if (data.size() >= kInPiecesFrom)
    if (auto sum = in_pieces({}, data)) return *sum;
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Hash out;
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  return out;
}

// A Blob of 5 bytes gets "vek1 blob 5" and a zero byte, 12 bytes in all; the zero separates the
// length's digits from the body.
Bytes object_header(ObjectKind kind, std::uint64_t body_len) {
  std::string s = "vek1 ";
  s += kind_name(kind);
  s += ' ';
  s += std::to_string(body_len);
  Bytes out = to_bytes(s);
  out.push_back(0);
  return out;
}

Hash object_id(ObjectKind kind, ByteView body) {
  Bytes header = object_header(kind, body.size());
  // The header is hashed ahead of the body, so in_pieces takes both and piece boundaries count
  // from the header's first byte.
  if (body.size() >= kInPiecesFrom)
    if (auto sum = in_pieces(header, body)) return *sum;
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, header.data(), header.size());
  blake3_hasher_update(&h, body.data(), body.size());
  Hash out;
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  return out;
}

}  // namespace hash

namespace {
// Indexed by ObjectKind's value, so the order must follow the enum. These names enter object_id
// through the header: changing one changes every id of that kind.
constexpr std::string_view kNames[] = {"chunk",  "blob",     "change", "checkpoint", "op",
                                       "attest", "identity", "policy", "state",      "receipt"};
constexpr std::string_view kDebugNames[] = {"Chunk",  "Blob",     "Change", "Checkpoint", "Op",
                                            "Attest", "Identity", "Policy", "State",      "Receipt"};
}  // namespace

std::string_view kind_name(ObjectKind k) { return kNames[static_cast<int>(k)]; }
std::string_view kind_debug_name(ObjectKind k) { return kDebugNames[static_cast<int>(k)]; }

std::optional<ObjectKind> kind_from_name(std::string_view name) {
  for (int i = 0; i < kObjectKindCount; ++i)
    if (kNames[i] == name) return static_cast<ObjectKind>(i);
  return std::nullopt;
}

std::optional<ObjectKind> kind_from_code(std::uint8_t code) {
  // Codes from 10 up are refused, which keeps the unchecked table lookups in kind_name within
  // range.
  if (code >= kObjectKindCount) return std::nullopt;
  return static_cast<ObjectKind>(code);
}

}  // namespace vek
