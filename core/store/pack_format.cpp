#include "core/store/pack_format.hpp"
#include "core/store/loose_windows.hpp"

#include <algorithm>
#include <cstring>

#include "core/cbor/cbor.hpp"
#include "core/store/pack_index.hpp"
#include "core/util/utf8.hpp"

namespace vek::store {
namespace {

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t get_u64(const std::uint8_t* p) { return std::uint64_t(get_u32(p)) | std::uint64_t(get_u32(p + 4)) << 32; }
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Unsigned decimal with one optional leading "+", at most 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

PackEntry read_index_entry(const std::uint8_t* p) {
  PackEntry e;
  std::memcpy(e.hash.bytes.data(), p, 32);
  e.offset = get_u64(p + 32);
  e.stored_len = get_u32(p + 40);
  e.raw_len = get_u32(p + 44);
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

// Whether the body hashes to `expected`; windows of the file go to `hashed` as they are done.
bool body_matches(ObjectKind kind, ByteView file, std::size_t body_at, const Hash& expected,
                  const std::function<void(ByteView)>* hashed) {
  const ByteView body = file.subspan(body_at);
  if (hashed == nullptr) return hash::object_id(kind, body) == expected;
  hash::Hasher h;
  h.update(hash::object_header(kind, body.size()));
  for (std::size_t at = 0; at < file.size(); at += kLooseWindow) {
    const std::size_t end = std::min(file.size(), at + kLooseWindow);
    if (end > body_at) h.update(file.subspan(std::max(at, body_at), end - std::max(at, body_at)));
    (*hashed)(file.subspan(at, end - at));
  }
  return h.finalize() == expected;
}

std::expected<LooseHeader, StoreError> check_loose(ByteView file, const Hash& expected,
                                                   const std::function<void(ByteView)>* hashed = nullptr) {
  auto corrupt = [&](std::string detail) { return std::unexpected(StoreError::corrupt(expected, std::move(detail))); };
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
  if (!body_matches(*kind, file, header_bytes.size() + 1, expected, hashed)) return corrupt("hash mismatch");
  return LooseHeader{*kind, header_bytes.size() + 1};
}

}  // namespace

std::expected<StoredObject, StoreError> parse_loose(ByteView file, const Hash& expected) {
  auto header = check_loose(file, expected);
  if (!header) return std::unexpected(std::move(header.error()));
  ByteView body = file.subspan(header->length);
  return StoredObject{header->kind, Bytes(body.begin(), body.end())};
}

std::expected<std::pair<ObjectKind, ByteView>, StoreError> parse_loose_in_place(ByteView file, const Hash& expected) {
  auto header = check_loose(file, expected);
  if (!header) return std::unexpected(std::move(header.error()));
  return std::pair{header->kind, file.subspan(header->length)};
}

std::expected<std::pair<ObjectKind, ByteView>, StoreError> parse_loose_in_place(
    ByteView file, const Hash& expected, const std::function<void(ByteView)>& hashed) {
  auto header = check_loose(file, expected, &hashed);
  if (!header) return std::unexpected(std::move(header.error()));
  return std::pair{header->kind, file.subspan(header->length)};
}

std::expected<StoredObject, StoreError> parse_loose(Bytes&& file, const Hash& expected) {
  auto header = check_loose(file, expected);
  if (!header) return std::unexpected(std::move(header.error()));
  // The body moves down in place: a large object is not copied into fresh memory.
  file.erase(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header->length));
  return StoredObject{header->kind, std::move(file)};
}

}  // namespace vek::store
