// A pack's index made again from the pack itself, for an index that failed its checks: the pack
// holds each record's header, so the index is only a faster way to what the pack already says.
#include <algorithm>
#include <cstring>

#include "core/store/atomic.hpp"
#include "core/store/store.hpp"
#include "core/util/little_endian.hpp"
#include "core/util/parallel.hpp"

namespace vek {

namespace store {
StoreResult<StoredObject> decode_pack_record(Bytes& stored, const Hash& id, const PackEntry& e);
}  // namespace store

namespace {

// The entries the record headers of a pack file claim, in file order, up to the first header
// that cannot be one: a kind or flag no writer writes, or a length beyond the file's end.
fs::IoResult<std::vector<PackEntry>> claimed_entries(const fs::ReadableFile& file, std::uint64_t size) {
  std::vector<PackEntry> out;
  std::uint64_t at = 8;  // after the magic
  std::uint8_t header[store::kRecordHeaderLen];
  while (at <= size && size - at >= store::kRecordHeaderLen) {
    if (auto r = file.read_exact_at(at, header); !r) return fs::io_fail(r.error());
    PackEntry e;
    e.kind = header[0];
    e.flags = header[1];
    e.stored_len = load_u32le(header + 2);
    e.raw_len = load_u32le(header + 6);
    std::memcpy(e.hash.bytes.data(), header + 10, 32);
    e.offset = at + store::kRecordHeaderLen;
    if (e.kind > 9 || (e.flags & ~store::kFlagZstd) != 0 || e.stored_len > kMaxObjectSize ||
        e.raw_len > kMaxObjectSize || size - e.offset < e.stored_len)
      break;
    out.push_back(e);
    at = e.offset + e.stored_len;
  }
  return out;
}

}  // namespace

StoreResult<std::vector<RebuiltIndex>> Store::rebuild_aside_indexes() {
  std::vector<RebuiltIndex> out;
  if (aside_.empty()) return out;
  if (auto h = hold_writes(); !h) return store_fail(std::move(h.error()));
  for (const AsidePack& aside : aside_) {
    auto file = fs_->open_read(aside.pack_path);
    if (!file) return store_io(fs::with_context(file.error(), aside.pack_path.string()));
    auto size = (*file)->size();
    if (!size) return store_io(size.error());
    auto claimed = *size >= 8 ? claimed_entries(**file, *size) : fs::IoResult<std::vector<PackEntry>>{};
    if (!claimed) return store_io(fs::with_context(claimed.error(), aside.pack_path.string()));
    // Each record is read and checked as any packed read is, side by side.
    std::vector<char> sound(claimed->size(), 0);
    const fs::ReadableFile& pack = **file;
    util::parallel_for(std::size_t(0), claimed->size(), [&](std::size_t i) {
      const PackEntry& e = (*claimed)[i];
      Bytes stored(e.stored_len);
      if (!pack.read_exact_at(e.offset, stored)) return;
      sound[i] = store::decode_pack_record(stored, e.hash, e).has_value();
    });
    RebuiltIndex rebuilt{aside.idx_path, 0, *size >= 8 ? *size - 8 : *size};
    std::vector<PackEntry> entries;
    for (std::size_t i = 0; i < claimed->size(); ++i) {
      if (!sound[i]) continue;
      entries.push_back((*claimed)[i]);
      rebuilt.unreadable_bytes -= store::kRecordHeaderLen + (*claimed)[i].stored_len;
    }
    // One id twice is one object twice: the first copy is listed.
    std::stable_sort(entries.begin(), entries.end(), [](const PackEntry& a, const PackEntry& b) { return a.hash < b.hash; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const PackEntry& a, const PackEntry& b) { return a.hash == b.hash; }),
                  entries.end());
    rebuilt.objects = entries.size();
    const Bytes index = store::encode_pack_index(entries);
    if (auto r = store::write_atomic(aside.idx_path, index, store::kFileMode, *fs_); !r)
      return store_io(fs::with_context(r.error(), aside.idx_path.string()));
    out.push_back(std::move(rebuilt));
  }
  if (auto r = load_packs(); !r) return store_fail(std::move(r.error()));
  return out;
}

StoreResult<bool> Store::put_repaired(ObjectKind kind, ByteView body) {
  if (body.size() > kMaxObjectSize) return store_fail(StoreError::too_large(std::string(kind_name(kind)), body.size()));
  const Hash id = hash::object_id(kind, body);
  if (read_object(id)) return false;
  if (auto h = hold_writes(); !h) return store_fail(std::move(h.error()));
  // Renamed over a damaged loose file; a damaged packed copy is passed over by every read.
  if (auto r = write_new_loose(id, kind, body); !r) return store_fail(std::move(r.error()));
  return true;
}

}  // namespace vek
