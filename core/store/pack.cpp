// Packs: loading their indexes, reading packed objects, and writing new packs.

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <map>
#include <string_view>

#include "core/store/atomic.hpp"
#include "core/store/compress.hpp"
#include "core/store/store.hpp"
#include "core/util/random.hpp"
#include "core/util/parallel.hpp"

namespace vek {
namespace {

constexpr std::size_t kWriteBuffer = 8192;
// Objects of a new pack read and compressed ahead of the last one written: at most this many,
// and no new one once this many bytes wait (the next one to write always goes ahead).
constexpr std::size_t kPackGroup = 256;
constexpr std::size_t kPackHeldBytes = std::size_t{64} << 20;

fs::Path with_extension(fs::Path p, const char* ext) { return p.replace_extension(ext); }

// `pack-levels` in the objects directory: a line "<pack name> <zstd level>" for each pack
// written above the ordinary level, so that the next repack at that level copies its frames
// instead of compressing every body again. It is only a hint: a frame is copied only when it
// decodes to exactly the body just read and verified, so a stale or wrong line costs a
// compression or a few bytes, never a wrong object.
constexpr const char* kPackLevelsFile = "pack-levels";

std::map<std::string, int> parse_pack_levels(std::string_view text) {
  std::map<std::string, int> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    int level = 0;
    const std::string_view digits = line.substr(space + 1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
    if (ec == std::errc{} && ptr == digits.data() + digits.size()) out[std::string(line.substr(0, space))] = level;
  }
  return out;
}

// The fan-out directories side by side, each one's files in list order and then the directory
// itself, tried once: removing it succeeds only once empty. Each unlink and rmdir waits for its
// own metadata update: one after another, the 2,400 files and 256 directories of a first gc
// took up to a second. Every file that can go goes (the pack just written holds them
// all) and the first failure in list order is returned.
fs::IoResult<void> remove_loose_files(fs::FileSystem& files, const std::vector<fs::Path>& loose) {
  std::vector<fs::Path> parent(loose.size());
  std::vector<std::size_t> order(loose.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    parent[i] = loose[i].parent_path();
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return parent[a] < parent[b]; });
  std::vector<std::pair<std::size_t, std::size_t>> dirs;  // ranges of `order` sharing a directory
  for (std::size_t k = 0; k < order.size(); ++k)
    if (k == 0 || parent[order[k]] != parent[order[k - 1]]) dirs.emplace_back(k, k + 1);
    else dirs.back().second = k + 1;
  std::vector<std::optional<std::pair<std::size_t, IoError>>> failed(dirs.size());
  util::parallel_for(std::size_t(0), dirs.size(), [&](std::size_t d) {
    for (std::size_t k = dirs[d].first; k < dirs[d].second; ++k) {
      const fs::Path& p = loose[order[k]];
      if (auto r = files.remove_file(p); !r && !r.error().not_found() && !failed[d])
        failed[d].emplace(order[k], std::move(r.error()));
    }
    if (!failed[d]) (void)files.remove_dir(parent[order[dirs[d].first]]);
  });
  std::optional<std::pair<std::size_t, IoError>> first;
  for (auto& f : failed)
    if (f && (!first || f->first < first->first)) first = std::move(f);
  if (first) return std::unexpected(std::move(first->second));
  return {};
}

}  // namespace

namespace store {
// The object a pack record's stored bytes hold, checked against its id as every packed read is.
// A compressed record's bytes are left as they are; a raw one's become the body.
StoreResult<StoredObject> decode_pack_record(Bytes& stored, const Hash& id, const PackEntry& e);

bool is_pack_index(const fs::Path& path) {
  std::string name = lossy_file_name(path);
  return name.starts_with("pack-") && path.extension() == ".idx";
}
std::string pack_name(const fs::Path& pack_path) {
  std::string stem = fs::Path(pack_path).replace_extension().filename().string();
  return stem.starts_with("pack-") ? stem.substr(5) : std::string{};
}
}  // namespace store

fs::IoResult<const fs::ReadableFile*> Pack::file(fs::FileSystem& fs) const {
  std::lock_guard lock(open_mu_);
  if (!file_) {
    auto f = fs.open_read(pack_path);
    if (!f) return fs::io_fail(f.error());
    auto size = (*f)->size();
    if (!size) return fs::io_fail(size.error());
    file_size_ = *size;
    file_ = std::move(*f);
  }
  return file_.get();
}

void Pack::start_noting_checked() const {
  if (!checked_) checked_ = std::make_unique<std::atomic<std::uint8_t>[]>(entries.size());
}

void Pack::note_checked(const Hash& id) const {
  if (!checked_) return;
  if (auto i = entries.position(id)) checked_[*i].store(1, std::memory_order_relaxed);
}

bool Pack::was_checked(const Hash& id) const {
  if (!checked_) return false;
  auto i = entries.position(id);
  return i && checked_[*i].load(std::memory_order_relaxed) != 0;
}

void Store::note_checked_reads() const {
  for (const auto& p : packs_) p->start_noting_checked();
}

fs::IoResult<void> PackWriter::write(ByteView data) {
  if (buf.size() + data.size() > kWriteBuffer) {
    if (auto r = flush(); !r) return r;
    if (data.size() >= kWriteBuffer) return file->append(data);
  }
  append(buf, data);
  return {};
}

fs::IoResult<void> PackWriter::flush() {
  if (buf.empty()) return {};
  auto r = file->append(buf);
  buf.clear();
  return r;
}

StoreResult<void> Store::load_packs() {
  // Maintenance in another process removes a pack only once the pack replacing it is complete
  // and visible: a listed index gone before it is read means the listing is stale, and a new
  // listing holds the replacement.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    auto listing = fs_->list_dir(dir_);
    if (!listing) return store_io(listing.error());
    std::vector<fs::Path> indexes;
    for (const auto& e : *listing) {
      fs::Path p = dir_ / e.name;
      if (store::is_pack_index(p)) indexes.push_back(std::move(p));
    }
    std::sort(indexes.begin(), indexes.end());
    std::vector<std::shared_ptr<const Pack>> loaded;
    std::vector<AsidePack> aside;
    bool stale = false;
    for (const auto& idx : indexes) {
      fs::Path pack_path = with_extension(idx, ".pack");
      auto pst = fs_->stat(pack_path);
      if (!pst || !pst->is_regular) continue;  // an index without its pack is not a pack yet
      auto mapped = store::PackIndex::map_file(*fs_, idx, pst->size);
      if (!mapped && mapped.error().io && mapped.error().io->not_found() && attempt < kAttempts) {
        stale = true;
        break;
      }
      if (!mapped && mapped.error().io) return store_io(*mapped.error().io);
      if (!mapped) {
        // A damaged index costs the objects of its own pack, not the repository: the pack is
        // left aside, and its index can be made again from it.
        auto ist = fs_->stat(idx);
        aside.push_back({std::move(pack_path), idx, mapped.error().check, ist ? ist->size : 0,
                         ist ? ist->mtime : std::nullopt});
        continue;
      }
      store::PackIndex index = std::move(*mapped);
      auto pack = std::make_shared<Pack>();
      pack->pack_path = std::move(pack_path);
      pack->idx_path = idx;
      pack->entries = std::move(index);
      loaded.push_back(std::move(pack));
    }
    if (stale) continue;
    packs_ = std::move(loaded);
    aside_ = std::move(aside);
    return {};
  }
}

std::optional<std::pair<std::size_t, PackEntry>> Store::find_packed(const Hash& id) const {
  for (std::size_t i = 0; i < packs_.size(); ++i)
    if (auto e = packs_[i]->find(id)) return std::pair{i, *e};
  return std::nullopt;
}

namespace store {

StoreResult<StoredObject> read_pack_record(const fs::ReadableFile& file, const Hash& id, const PackEntry& e) {
  auto size = file.size();
  if (!size) return store_io(size.error());
  return read_pack_record(file, *size, id, e);
}

StoreResult<StoredObject> read_pack_record(const fs::ReadableFile& file, std::uint64_t size, const Hash& id,
                                           const PackEntry& e) {
  // The index was checked against the pack's size when loaded; check again against the file as
  // opened, so that nothing is allocated beyond what it holds. A file cut short since fails the
  // read below with the same error.
  if (e.offset > size || size - e.offset < e.stored_len) return store_io(IoError{EIO, "failed to fill whole buffer"});
  Bytes stored(e.stored_len);
  if (auto r = file.read_exact_at(e.offset, stored); !r) return store_io(r.error());
  return decode_pack_record(stored, id, e);
}

StoreResult<StoredObject> decode_pack_record(Bytes& stored, const Hash& id, const PackEntry& e) {
  const auto mismatch = [&] { return store_fail(StoreError::corrupt(id, "packed object does not match its reference")); };
  Bytes body;
  if (e.flags & store::kFlagZstd) {
    auto d = store::decompress_exact(stored, e.raw_len);
    if (!d) {
      if (d.error() == "mismatch") return mismatch();
      return store_fail(StoreError::corrupt(id, d.error()));
    }
    body = std::move(*d);
  } else {
    if (e.stored_len != e.raw_len || stored.size() != e.stored_len) return mismatch();
    body = std::move(stored);
  }
  if (body.size() != e.raw_len) return mismatch();
  auto kind = kind_from_code(e.kind);
  if (!kind || hash::object_id(*kind, body) != id) return mismatch();
  return StoredObject{*kind, std::move(body)};
}

}  // namespace store

StoreResult<StoredObject> Store::read_packed(const Pack& pack, const Hash& id, const PackEntry& e) const {
  auto file = pack.file(*fs_);
  if (!file) return store_io(file.error());
  auto obj = store::read_pack_record(**file, pack.opened_size(), id, e);
  if (obj) pack.note_checked(id);
  return obj;
}

StoreResult<PackWriter> Store::start_pack() const {
  PackWriter w;
  w.name = random::hex(8);
  w.tmp_path = dir_ / ("tmp-" + w.name + ".pack");
  auto f = fs_->create(w.tmp_path, store::kFileMode);
  if (!f) return store_io(f.error());
  w.file = std::move(*f);
  w.buf.reserve(kWriteBuffer);
  append(w.buf, as_bytes(std::string_view(store::kPackMagic, 8)));
  w.offset = 8;
  return w;
}

fs::IoResult<PackEntry> Store::append_packed(PackWriter& w, const Hash& id, ObjectKind kind, std::uint32_t raw_len,
                                             std::uint8_t flags, ByteView stored) {
  Bytes header;
  header.reserve(store::kRecordHeaderLen);
  store::append_record_header(header, kind, flags, static_cast<std::uint32_t>(stored.size()), raw_len, id);
  if (auto r = w.write(header); !r) return fs::io_fail(r.error());
  if (auto r = w.write(stored); !r) return fs::io_fail(r.error());
  PackEntry e{id, w.offset + store::kRecordHeaderLen, static_cast<std::uint32_t>(stored.size()), raw_len,
              static_cast<std::uint8_t>(kind), flags};
  w.offset += store::kRecordHeaderLen + stored.size();
  w.entries.push_back(e);
  return e;
}

StoreResult<PackEntry> Store::pack_object(PackWriter& w, const Hash& id, ObjectKind kind, ByteView body) {
  return pack_object(w, id, kind, body, is_nocompress(id));
}

StoreResult<PackEntry> Store::pack_object(PackWriter& w, const Hash& id, ObjectKind kind, ByteView body,
                                          bool nocompress) {
  std::optional<Bytes> frame;
  if (!nocompress) {
    auto c = store::compress_if_smaller(body, store::kPackLevel);
    if (!c) return store_fail(StoreError::corrupt(id, "zstd: " + c.error()));
    frame = std::move(*c);
  }
  const auto raw_len = static_cast<std::uint32_t>(body.size());
  auto e = frame ? append_packed(w, id, kind, raw_len, store::kFlagZstd, *frame) : append_packed(w, id, kind, raw_len, 0, body);
  if (!e) return store_io(e.error());
  return *e;
}

bool Store::is_nocompress(const Hash& id) const { return fs_->stat(dir_ / "nocompress" / id.to_hex()).has_value(); }

std::unordered_set<Hash> Store::nocompress_set() const {
  std::unordered_set<Hash> out;
  auto listing = fs_->list_dir(dir_ / "nocompress");
  if (!listing) return out;
  for (const auto& e : *listing)
    if (auto h = Hash::from_hex(e.name)) out.insert(*h);
  return out;
}

StoreResult<void> Store::finish_pack(const std::string& name, const fs::Path& tmp_pack,
                                     const std::vector<PackEntry>& sorted_entries) {
  fs::Path tmp_idx = dir_ / ("tmp-" + name + ".idx");
  const fs::Path final_pack = dir_ / ("pack-" + name + ".pack");
  // Until the index is in place the pack is not one (load_packs skips a pack without its
  // index): a failure before that removes everything written, whatever name it has by then.
  auto fail = [&](const IoError& e) {
    (void)fs_->remove_file(tmp_idx);
    (void)fs_->remove_file(tmp_pack);
    (void)fs_->remove_file(final_pack);
    return store_io(e);
  };
  auto f = fs_->create(tmp_idx, store::kFileMode);
  if (!f) return fail(f.error());
  Bytes idx = store::encode_pack_index(sorted_entries);
  if (auto r = (*f)->append(idx); !r) return ((void)(*f)->close(), fail(r.error()));
  if (auto r = (*f)->sync(); !r) return ((void)(*f)->close(), fail(r.error()));
  if (auto r = (*f)->close(); !r) return fail(r.error());
  if (auto r = store::rename_synced(tmp_pack, final_pack, *fs_); !r) return fail(r.error());
  if (auto r = store::rename_synced(tmp_idx, dir_ / ("pack-" + name + ".idx"), *fs_); !r) {
    // Renamed but its directory not synced: the pack stands, only its durability is unsure,
    // which the next sync of the directory settles.
    if (!fs_->is_regular_file(tmp_idx) && fs_->is_regular_file(dir_ / ("pack-" + name + ".idx")))
      return load_packs();
    return fail(r.error());
  }
  return load_packs();
}

StoreResult<PackStats> Store::write_pack(std::vector<Hash> ids, const std::vector<fs::Path>& loose_to_remove,
                                         const std::vector<fs::Path>& packs_to_remove, int level) {
  bool placed = false;
  return write_pack(std::move(ids), loose_to_remove, packs_to_remove, level, placed);
}

StoreResult<PackStats> Store::write_pack(std::vector<Hash> ids, const std::vector<fs::Path>& loose_to_remove,
                                         const std::vector<fs::Path>& packs_to_remove, int level, bool& placed) {
  placed = false;
  PackStats stats;
  std::optional<std::string> written;
  if (!ids.empty()) {
    hash::sort_unique_in_place(ids);
    auto w = start_pack();
    if (!w) return store_fail(std::move(w.error()));
    // Nothing of an unfinished pack stays behind: on a full disk it is what filled it.
    auto drop = [&] {
      (void)w->file->close();
      (void)fs_->remove_file(w->tmp_path);
    };
    // The markers are listed once rather than looked up object by object.
    const auto nocompress = nocompress_set();
    const auto levels = pack_levels();
    std::vector<char> same_level(packs_.size(), 0);
    bool any_same_level = false;
    for (std::size_t p = 0; p < packs_.size(); ++p) {
      auto it = levels.find(store::pack_name(packs_[p]->pack_path));
      same_level[p] = it != levels.end() && it->second == level;
      any_same_level = any_same_level || same_level[p];
    }
    // One object on its way into the pack: read and verified, then compressed, or its frame
    // copied from a pack written at this level.
    struct Item {
      ObjectKind kind = ObjectKind::Blob;
      Bytes body;
      std::optional<Bytes> frame;
      std::uint32_t raw_len = 0;
      std::optional<StoreError> error;  // the read's failure, reported when its turn comes
      bool look_again = false;          // found nowhere it was listed: read_object_from's to settle
      bool ready = false;               // prepared; set and read under the writing lock
      std::size_t held() const { return body.size() + (frame ? frame->size() : 0); }
    };
    // An object read whole, compressed unless marked not to be (`raw_only`).
    const auto take_read = [&](Item& it, StoredObject obj, bool raw_only) {
      it.kind = obj.kind;
      it.body = std::move(obj.body);
      it.raw_len = static_cast<std::uint32_t>(it.body.size());
      if (raw_only) return;
      auto c = store::compress_if_smaller(it.body, level);
      if (!c) return;  // a compression failure keeps the body raw
      it.frame = std::move(*c);
      // What is written is the frame: the body is let go of while the object waits its turn.
      if (it.frame) Bytes().swap(it.body);
    };
    // Reads (or copies) and compresses the object `id`; runs on any thread.
    const auto prepare = [&](const Hash& id, Item& it) {
      const bool raw_only = nocompress.contains(id);
      const auto where = find_packed(id);
      // A record of a pack written at this level is read once and checked as every packed read
      // is; it is then copied as it lies: compressing its body at this level made that frame, or
      // left the body raw, and would again. One that fails the check is read the full way below,
      // which reports it or finds another copy.
      if (any_same_level && !raw_only && where && same_level[where->first]) {
        const PackEntry& e = where->second;
        const Pack& pack = *packs_[where->first];
        if (auto stored = stored_frame(pack, e)) {
          // A record a read has already checked is copied without checking it again.
          std::optional<StoredObject> obj;
          if (!pack.was_checked(id))
            if (auto decoded = store::decode_pack_record(*stored, id, e)) obj = std::move(*decoded);
          if (pack.was_checked(id) || obj) {
            it.kind = obj ? obj->kind : *kind_from_code(e.kind);
            if (e.flags & store::kFlagZstd) it.frame = std::move(*stored);
            else it.body = obj ? std::move(obj->body) : std::move(*stored);
            it.raw_len = it.frame ? e.raw_len : static_cast<std::uint32_t>(it.body.size());
            return;
          }
        }
      }
      auto read = read_first_look(id, where);
      if (!read || (!*read && read->error().vanished())) {
        it.look_again = true;
        return;
      }
      if (!*read) {
        it.error = std::move(read->error());
        return;
      }
      take_read(it, std::move(**read), raw_only);
    };
    const auto append_item = [&](const Hash& id, Item& it) -> fs::IoResult<void> {
      auto e = it.frame ? append_packed(*w, id, it.kind, it.raw_len, store::kFlagZstd, *it.frame)
                        : append_packed(*w, id, it.kind, it.raw_len, 0, it.body);
      if (!e) return fs::io_fail(e.error());
      stats.objects += 1;
      stats.raw_bytes += e->raw_len;
      stats.stored_bytes += e->stored_len;
      return {};
    };

    // Objects are prepared on every thread, taken in id order, at most kPackGroup ahead of the
    // last one written; whichever thread finishes the next object to write writes it and those
    // after it that are ready. A barrier after each group of them left most threads idle
    // behind each group's few largest objects (lz4's gc: 4.5 of 8 threads busy).
    const std::size_t n = ids.size();
    std::vector<Item> ring(std::min(n, kPackGroup));
    std::mutex writing;
    std::condition_variable room;
    std::size_t written_upto = 0;  // objects written, under `writing`
    std::size_t held = 0;          // bytes of objects prepared and not yet written, under `writing`
    std::atomic<bool> stop{false};
    std::optional<StoreError> failed;   // under `writing`
    util::parallel_for_lanes(0, n, util::pool::max_workers() + 1, [&](std::size_t i) {
      {
        std::unique_lock lock(writing);
        room.wait(lock, [&] {
          return (i < written_upto + ring.size() && (held < kPackHeldBytes || i == written_upto)) || stop.load();
        });
      }
      if (stop.load()) return;
      Item& slot = ring[i % ring.size()];
      prepare(ids[i], slot);
      std::lock_guard lock(writing);
      held += slot.held();
      slot.ready = true;
      bool moved = false;
      while (!stop.load() && written_upto < n && ring[written_upto % ring.size()].ready) {
        Item& it = ring[written_upto % ring.size()];
        // A read that failed is reported in id order; one to look for again goes to the
        // serial pass below, which may reload the pack list.
        if (it.error) failed = std::move(*it.error);
        if (it.error || it.look_again) {
          stop.store(true);
          break;
        }
        if (auto r = append_item(ids[written_upto], it); !r) {
          failed = StoreError::from_io(std::move(r.error()));
          stop.store(true);
          break;
        }
        held -= it.held();
        it = Item{};
        ++written_upto;
        moved = true;
      }
      if (moved || stop.load()) room.notify_all();
    });
    if (failed) return (drop(), store_fail(std::move(*failed)));
    // What is left after an object that has to be looked for again, one at a time, here.
    for (std::size_t i = written_upto; i < n; ++i) {
      Item it;
      auto obj = read_object_from(ids[i], false);
      if (!obj) return (drop(), store_fail(std::move(obj.error())));
      take_read(it, std::move(*obj), nocompress.contains(ids[i]));
      if (auto r = append_item(ids[i], it); !r) return (drop(), store_io(r.error()));
    }
    if (auto r = w->flush(); !r) return (drop(), store_io(r.error()));
    if (auto r = w->file->sync(); !r) return (drop(), store_io(r.error()));
    if (auto r = w->file->close(); !r) return (drop(), store_io(r.error()));
    if (auto r = finish_pack(w->name, w->tmp_path, w->entries); !r) {
      placed = fs_->is_regular_file(dir_ / ("pack-" + w->name + ".idx"));
      return store_fail(std::move(r.error()));
    }
    written = w->name;
  }
  placed = true;
  // A pack or loose file already gone was removed by another process's maintenance, which
  // packed its objects first.
  for (const auto& p : packs_to_remove) {
    if (auto r = fs_->remove_file(p); !r && !r.error().not_found()) return store_io(r.error());
    if (auto r = fs_->remove_file(with_extension(p, ".idx")); !r && !r.error().not_found()) return store_io(r.error());
  }
  if (auto r = load_packs(); !r) return store_fail(std::move(r.error()));
  known_fanout_.reset();
  note_pack_level(written, level);
  if (auto r = remove_loose_files(*fs_, loose_to_remove); !r) return store_io(r.error());
  return stats;
}

std::map<std::string, int> Store::pack_levels() const {
  auto text = fs_->read_file(dir_ / kPackLevelsFile);
  if (!text) return {};
  return parse_pack_levels(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

void Store::note_pack_level(const std::optional<std::string>& written, int level) {
  auto levels = pack_levels();
  if (levels.empty() && (!written || level == store::kPackLevel)) return;
  // Only the packs present keep their lines; a pack at the ordinary level needs none.
  std::map<std::string, int> kept;
  for (const auto& p : packs_) {
    const std::string name = store::pack_name(p->pack_path);
    if (auto it = levels.find(name); it != levels.end()) kept.insert(*it);
  }
  if (written && level != store::kPackLevel) kept[*written] = level;
  if (kept == levels) return;
  if (kept.empty()) {
    (void)fs_->remove_file(dir_ / kPackLevelsFile);
    return;
  }
  std::string text;
  for (const auto& [name, l] : kept) text += name + " " + std::to_string(l) + "\n";
  const std::string_view pieces[] = {text};
  // A hint only (see kPackLevelsFile): a failure to write it costs the next repack time.
  (void)store::replace_unsynced_pieces(dir_ / kPackLevelsFile, pieces, store::kFileMode, *fs_);
}

std::optional<Bytes> Store::stored_frame(const Pack& pack, const PackEntry& e) const {
  auto file = pack.file(*fs_);
  if (!file || e.offset > pack.opened_size() || e.stored_len > pack.opened_size() - e.offset) return std::nullopt;
  Bytes out(e.stored_len);
  if (!(*file)->read_exact_at(e.offset, out)) return std::nullopt;
  return out;
}

}  // namespace vek
