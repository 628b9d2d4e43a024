#pragma once
// One file as the working-copy scan found it (`ScanMap`, scan_map.hpp, holds them by path).
// The scan fills it; the manifest writer and the snapshot read it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/util/bytes.hpp"

namespace vek {

// Nanoseconds since the Unix epoch; 64 bits would do for centuries, but the manifest's text
// format allows the full width and a reader must not overflow on it.
using u128 = unsigned __int128;

// A file whose recorded time plus this is not less than the manifest's written time may
// have changed within the file system's time resolution: it is never judged by time alone.
inline constexpr u128 kRacyWindowNs = 2'000'000'000;

// How far into a file a NUL byte makes it opaque (stored whole, never as lines).
inline constexpr std::size_t kBinaryProbe = 8192;

// Packed to eight-byte alignment: a large tree's scan holds one a file, and the time's own
// sixteen-byte alignment would pad each scan entry by as much.
struct __attribute__((packed, aligned(8))) FileStat {
  std::uint64_t size = 0;
  u128 mtime_ns = 0;
  bool operator==(const FileStat& o) const { return size == o.size && mtime_ns == o.mtime_ns; }
};
static_assert(sizeof(FileStat) == 24 && alignof(FileStat) == 8);

struct ScannedEntry {
  // In this order, the fields leave no padding between them (152 bytes).
  std::optional<FileStat> stat;             // regular files only
  std::shared_ptr<const Bytes> content;     // never null; empty when not read
  // Held as their 32 bytes, not as hex texts: a large tree's scan keeps one entry a file.
  std::optional<Hash> digest;               // carried over from the manifest
  std::optional<Hash> graph_key;            // carried over when it equals the base's
  std::optional<Hash> content_hash;         // carried over; the content is then not read
  bool executable = false;
  bool clean = false;                       // text unchanged against the base; not read
  // A large opaque file hashed a window at a time: `content_hash` and `digest` are of its
  // bytes, which were not kept; whoever stores it reads the file again.
  bool streamed = false;
  // A new file read and hashed (`digest`) by the scan, its bytes not kept: the snapshot reads
  // it again, a batch at a time, and refuses it when it no longer hashes the same.
  bool unread = false;
  NodeKind kind = NodeKind::File;
};

// The hash a manifest's digest or graph key text names: 64 lowercase hex digits, nothing else.
std::optional<Hash> lower_hex_hash(std::string_view text);

}  // namespace vek
