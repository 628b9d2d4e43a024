/*
 * Turns pack indexes, pack record headers and loose object files into the store's structures, and
 * writes the first two. Index entries and record headers are laid out field by field, integers low
 * byte first, so reader and writer must keep the same order and widths. The loose parsers share
 * check_loose, which settles header, length and hash before a body is handed out as a copy, the
 * caller's own buffer or a view into the input. No state is kept between calls.
 */
#include "core/store/pack_format.hpp"

#include <cstring>

#include "core/cbor/cbor.hpp"
#include "core/store/pack_index.hpp"
#include "core/util/utf8.hpp"
#include "core/util/little_endian.hpp"

namespace vek::store {
namespace {

// Shifting makes the byte order independent of the host: 0x01020304 goes out as 04 03 02 01.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Unsigned decimal with one optional leading "+", at most 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // An empty field and a lone "+" both end here; leading zeros pass, so "05" reads as 5.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: with v at 1844674407370955161 a next digit of 5
    // just fits, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Reads 50 bytes at p without a bounds check, so the caller must have checked the file's length.
// Kind and flags are taken as stored; decode_pack_record rejects an unknown kind later.
PackEntry read_index_entry(const std::uint8_t* p) {
  PackEntry e;
  std::memcpy(e.hash.bytes.data(), p, 32);
  e.offset = load_u64le(p + 32);
  e.stored_len = load_u32le(p + 40);
  e.raw_len = load_u32le(p + 44);
  e.kind = p[48];
  e.flags = p[49];
  return e;
}

std::expected<std::vector<PackEntry>, std::string> decode_pack_index(ByteView file, std::uint64_t pack_size) {
  auto count = check_pack_index(file, pack_size);
  if (!count) return std::unexpected(std::move(count.error()));
  // The count is now bounded by the bytes the file really holds.
  std::vector<PackEntry> entries;
  entries.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    const std::uint8_t* p = file.data() + kIndexHeaderLen + kIndexEntryLen * i;
    entries.push_back(read_index_entry(p));
  }
  return entries;
}

// Entries are written in the order given, with no sorting here, so the caller passes them already
// sorted by hash.
Bytes encode_pack_index(const std::vector<PackEntry>& entries) {
  Bytes out;
  out.reserve(kIndexHeaderLen + kIndexEntryLen * entries.size());
  out.insert(out.end(), kIndexMagic, kIndexMagic + 8);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    out.insert(out.end(), e.hash.bytes.begin(), e.hash.bytes.end());
    put_u64(out, e.offset);
    put_u32(out, e.stored_len);
    put_u32(out, e.raw_len);
    out.push_back(e.kind);
    out.push_back(e.flags);
  }
  return out;
}

// Appends 1 + 1 + 4 + 4 + 32 = 42 bytes. Store::append_packed finds the body's offset by adding
// kRecordHeaderLen, so a change of layout must change that constant too.
void append_record_header(Bytes& out, ObjectKind kind, std::uint8_t flags, std::uint32_t stored_len,
                          std::uint32_t raw_len, const Hash& id) {
  out.push_back(static_cast<std::uint8_t>(kind));
  out.push_back(flags);
  put_u32(out, stored_len);
  put_u32(out, raw_len);
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
}

namespace {

struct LooseHeader {
  ObjectKind kind;
  std::size_t length;  // of the header with its NUL
};

// With `file_sum` (the BLAKE3 of all of `file`, taken as it was read), a file whose sum is the
// id needs no second hash of its body.
std::expected<LooseHeader, StoreError> check_loose(ByteView file, const Hash& expected,
                                                   const Hash* file_sum = nullptr) {
  auto corrupt = [&](std::string detail) { return std::unexpected(StoreError::corrupt(expected, std::move(detail))); };
  // The first NUL ends the header; later ones belong to the body.
  const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(file.data(), 0, file.size()));
  if (file.empty() || nul == nullptr) return corrupt("no header");
  ByteView header_bytes = file.first(static_cast<std::size_t>(nul - file.data()));
  if (!utf8::is_valid(header_bytes)) return corrupt("header not UTF-8");
  std::string_view header = as_text(header_bytes);
  std::string_view parts[3];
  std::size_t n = 0;
  bool too_many = false;
  for (std::size_t start = 0;;) {
    std::size_t sp = header.find(' ', start);
    std::string_view part = header.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    // A fourth part means a space too many: a doubled or trailing space yields an empty part and
    // is refused as well.
    if (n == 3) {
      too_many = true;
      break;
    }
    parts[n++] = part;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (too_many || n != 3 || parts[0] != "vek1") return corrupt("bad header " + std::string(header));
  auto kind = kind_from_name(parts[1]);
  if (!kind) return corrupt("unknown type " + std::string(parts[1]));
  auto declared = parse_length(parts[2]);
  if (!declared) return corrupt("bad length");
  ByteView body = file.subspan(header_bytes.size() + 1);
  if (body.size() != *declared)
    return corrupt("length " + std::to_string(body.size()) + " != header " + std::to_string(*declared));
  // The whole file hashes to the id only when it is the header the store writes and the body;
  // anything else is checked the usual way.
  const bool summed = file_sum != nullptr && *file_sum == expected;
  // The id covers kind and body, not the header's spelling, so a length written "05" misses the
  // shortcut yet can still pass here.
  if (!summed && hash::object_id(*kind, body) != expected) return corrupt("hash mismatch");
  return LooseHeader{*kind, header_bytes.size() + 1};
}

}  // namespace

std::expected<StoredObject, StoreError> parse_loose(ByteView file, const Hash& expected) {
  auto header = check_loose(file, expected);
  if (!header) return std::unexpected(std::move(header.error()));
  ByteView body = file.subspan(header->length);
  return StoredObject{header->kind, Bytes(body.begin(), body.end())};
}

// The view points into `file`, whose memory must outlive it.
std::expected<std::pair<ObjectKind, ByteView>, StoreError> parse_loose_in_place(ByteView file, const Hash& expected) {
  auto header = check_loose(file, expected);
  if (!header) return std::unexpected(std::move(header.error()));
  return std::pair{header->kind, file.subspan(header->length)};
}

// On an error the caller's buffer is left untouched. LooseHeader holds no view into it, so the
// erase leaves nothing dangling.
std::expected<StoredObject, StoreError> parse_loose(Bytes&& file, const Hash& expected) {
  auto header = check_loose(file, expected);
  if (!header) return std::unexpected(std::move(header.error()));
  // The body moves down in place: a large object is not copied into fresh memory.
  file.erase(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header->length));
  return StoredObject{header->kind, std::move(file)};
}

// `file_sum` must cover the same bytes as `file`, header included, since a match skips hashing the
// body. view_object keeps the mapping beside the returned view for this reason of lifetime.
std::expected<std::pair<ObjectKind, ByteView>, StoreError> parse_loose_in_place(ByteView file, const Hash& expected,
                                                                            const Hash& file_sum) {
  auto header = check_loose(file, expected, &file_sum);
  if (!header) return std::unexpected(std::move(header.error()));
  return std::pair{header->kind, file.subspan(header->length)};
}

}  // namespace vek::store
