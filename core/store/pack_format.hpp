#pragma once
// Byte formats of the store's files, as pure functions over bytes: the loose-object file and the
// pack index. The store reads files and hands their bytes here.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/store/store_error.hpp"

namespace vek::store {

inline constexpr char kPackMagic[] = "VEKPACK1";
inline constexpr char kIndexMagic[] = "VEKIDX01";
inline constexpr std::size_t kRecordHeaderLen = 42;
inline constexpr std::size_t kIndexHeaderLen = 12;
inline constexpr std::size_t kIndexEntryLen = 50;
inline constexpr std::uint8_t kFlagZstd = 1;

struct PackEntry {
  Hash hash;
  std::uint64_t offset = 0;  // of the first stored byte in the pack file
  std::uint32_t stored_len = 0;
  std::uint32_t raw_len = 0;
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  bool operator==(const PackEntry&) const = default;
};

struct StoredObject {
  ObjectKind kind;
  Bytes body;
  bool operator==(const StoredObject&) const = default;
};

// Checks a whole index file against the size of its pack; the error is the message of the
// first failed check ("bad index header", "index length mismatch", ...).
[[nodiscard]] std::expected<std::vector<PackEntry>, std::string> decode_pack_index(ByteView file,
                                                                                   std::uint64_t pack_size);
// One index entry from its bytes (kIndexEntryLen of them); no checks.
PackEntry read_index_entry(const std::uint8_t* p);
// "VEKIDX01", the count and the entries, as given.
Bytes encode_pack_index(const std::vector<PackEntry>& entries);
// The 42-byte header of one pack record.
void append_record_header(Bytes& out, ObjectKind kind, std::uint8_t flags, std::uint32_t stored_len,
                          std::uint32_t raw_len, const Hash& id);

// Parses and verifies a loose object file's bytes against the id it is stored under.
[[nodiscard]] std::expected<StoredObject, StoreError> parse_loose(ByteView file, const Hash& expected);
// The same, taking over the file's bytes for the body.
[[nodiscard]] std::expected<StoredObject, StoreError> parse_loose(Bytes&& file, const Hash& expected);
// The same, leaving the body where it lies: its kind and the body as a part of `file`.
[[nodiscard]] std::expected<std::pair<ObjectKind, ByteView>, StoreError> parse_loose_in_place(ByteView file,
                                                                                             const Hash& expected);
// The same, given the BLAKE3 of the whole file taken as it was read: the body is then not
// hashed again when the header is as the store writes it.
[[nodiscard]] std::expected<std::pair<ObjectKind, ByteView>, StoreError> parse_loose_in_place(ByteView file,
                                                                                             const Hash& expected,
                                                                                             const Hash& file_sum);

}  // namespace vek::store
