#pragma once
// The object store: every record of a repository, named by its hash and written once, as a
// loose file or inside a pack, under `.vek/objects`.
//
// A Store belongs to one thread. Worker threads are used inside single calls (read_many,
// put_batched, write_pack) and only ever read files or compress bytes.
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/fs/fs.hpp"
#include "core/fs/shared_lock.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/text_blob.hpp"
#include "core/objects/types.hpp"
#include "core/store/pack_format.hpp"
#include "core/store/pack_index.hpp"
#include "core/store/store_error.hpp"

namespace vek {

struct Identity;

template <class T>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> store_fail(StoreError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<StoreError> store_io(IoError e) { return std::unexpected(StoreError::from_io(std::move(e))); }

using store::PackEntry;
using store::StoredObject;

// A finished pack and its loaded index.
struct Pack {
  fs::Path pack_path;
  fs::Path idx_path;
  store::PackIndex entries;  // strictly increasing by hash

  std::optional<PackEntry> find(const Hash& id) const { return entries.find(id); }

  // The pack file, opened on first read and shared by the threads that read it.
  [[nodiscard]] fs::IoResult<const fs::ReadableFile*> file(fs::FileSystem& fs) const;
  // Its size when it was opened (file() has succeeded): every read is checked against it, so
  // nothing is allocated beyond what the file holds.
  std::uint64_t opened_size() const { return file_size_; }

  // Which entries a read has found to match their ids, once start_noting_checked has run: a
  // repack copying their records as they lie need not decompress and hash them again. The
  // record is this pack object's, read through its one open file; a pack file is never written
  // again once in place (a repack writes a new one under a new name), so its bytes are those
  // checked, and a reload of the packs starts with nothing noted.
  void start_noting_checked() const;
  void note_checked(const Hash& id) const;
  bool was_checked(const Hash& id) const;

 private:
  mutable std::unique_ptr<std::atomic<std::uint8_t>[]> checked_;
  mutable std::mutex open_mu_;
  mutable std::unique_ptr<fs::ReadableFile> file_;
  mutable std::uint64_t file_size_ = 0;
};

// A pack whose index failed its checks when the packs were loaded. The store opens without it,
// so that every other object stays readable, and lists it here until the index is rebuilt from
// the pack (Store::rebuild_aside_indexes).
struct AsidePack {
  fs::Path pack_path;
  fs::Path idx_path;
  std::string problem;  // the check the index failed, as "index length mismatch"
  // The index file as it was seen, so that one rebuilt meanwhile by another process is noticed.
  std::uint64_t idx_size = 0;
  std::optional<fs::FileTime> idx_mtime;
};

// What rebuilding one pack's index found in the pack.
struct RebuiltIndex {
  fs::Path idx_path;
  std::uint64_t objects = 0;          // records that read back as their objects, now listed
  std::uint64_t unreadable_bytes = 0;  // bytes of the pack no sound record covers
};

// A pack being written: records go through an 8192-byte buffer into `tmp-<name>.pack`.
struct PackWriter {
  std::string name;
  fs::Path tmp_path;
  std::unique_ptr<fs::WritableFile> file;
  Bytes buf;
  std::uint64_t offset = 8;
  std::vector<PackEntry> entries;  // in write order

  [[nodiscard]] fs::IoResult<void> write(ByteView data);
  [[nodiscard]] fs::IoResult<void> flush();
};

struct PackStats {
  std::uint64_t objects = 0;
  std::uint64_t raw_bytes = 0;
  std::uint64_t stored_bytes = 0;
  bool operator==(const PackStats&) const = default;
};

struct PruneStats {
  std::uint64_t pruned = 0;
  std::uint64_t bytes = 0;
  std::uint64_t deferred = 0;
  bool operator==(const PruneStats&) const = default;
};

// What `Store::prune_then_repack` did: the prune's counts, and the repack's result when the
// repack was already done as part of the prune.
struct PruneRepacked {
  PruneStats pruned;
  std::optional<std::pair<PackStats, std::size_t>> repacked;
};

// How old an unreachable object must be before prune deletes it.
struct GracePeriod {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// The one open batch of puts of a store.
struct WriteBatch {
  struct Pending {
    Hash id;
    ObjectKind kind;
    Bytes body;
  };
  // Where the batch holds an object: a position in `pending`, or in its pack's records.
  struct Location {
    bool pending = false;
    std::size_t index = 0;
  };

  std::vector<Pending> pending;
  std::uint64_t pending_bytes = 0;
  std::optional<PackWriter> pack;
  // The nocompress markers, read once when the batch spills.
  std::unordered_set<Hash> nocompress;
  // Set when the batch's pack can no longer be trusted (a write into it failed): every later put
  // and the end of the scope report this error, and the batch lists no objects any more.
  std::optional<StoreError> failed;

  // The objects the batch took, looked up by id (batch_locations.cpp).
  bool holds(const Hash& id) const { return locate(id).has_value(); }
  std::optional<Location> locate(const Hash& id) const;
  // The last object put into `pending`, or the last record appended to the pack.
  void note_pending();
  void note_packed();
  // Every pending object is now the pack's record of the same position (a fresh pack takes
  // them in order); `pending` is still as it was.
  void note_spilled();
  void forget_locations();

 private:
  // One slot per object, open addressing at most half full: 0 empty, else 1 + (position << 1 |
  // pending). The ids are those of `pending` and the pack's records, not copied here: a whole
  // tree's first commit puts some hundred thousand texts and chunks in one batch, and a map
  // node holding each id and record took over a hundred bytes apiece.
  std::vector<std::uint64_t> slots_;
  std::size_t used_ = 0;
  const Hash& id_at(std::uint64_t slot) const;
  std::size_t slot_of(const Hash& id) const;  // its slot, or the empty slot where it would go
  void put_slot(const Hash& id, std::uint64_t value);
};

inline constexpr std::size_t kBatchMaxObjects = 256;
inline constexpr std::uint64_t kBatchMaxBytes = 8u << 20;
inline constexpr std::size_t kLooseLimit = 4096;  // more loose objects than this are packed
inline constexpr std::size_t kMergePacks = 17;    // this many packs or more are merged

class Store;

// One scope of the store's write batch. Ends exactly once: `finish`, or when dropped.
class [[nodiscard]] BatchGuard {
 public:
  explicit BatchGuard(Store& store) : store_(&store) {}
  BatchGuard(BatchGuard&& o) noexcept : store_(std::exchange(o.store_, nullptr)) {}
  BatchGuard& operator=(BatchGuard&&) = delete;
  ~BatchGuard();
  [[nodiscard]] StoreResult<void> finish();

 private:
  Store* store_;  // null once finished
};

class Store {
 public:
  [[nodiscard]] static std::expected<Store, IoError> open(fs::Path dir, fs::FileSystem& fs);

  Store(Store&&) = default;
  Store& operator=(Store&&) = default;

  const fs::Path& dir() const { return dir_; }
  fs::FileSystem& file_system() const { return *fs_; }

  // ---- loose objects and the four basic operations
  fs::Path loose_path(const Hash& id) const;
  [[nodiscard]] StoreResult<Hash> put(ObjectKind kind, ByteView body);
  // `put`, but a new object becomes a loose file at once, batch or not: a large body is written
  // as it is, with no compressed copy of it made and held beside it. Nothing is written when the
  // store or the open batch holds the object already. Not for a batch that may be discarded: the
  // file stays.
  [[nodiscard]] StoreResult<Hash> put_loose(ObjectKind kind, ByteView body);
  // `put_loose` for a body too large to hold at once (a first commit's change): `write` hands
  // the `size` bytes of the body, in order, to the function it is given, which hashes each
  // piece and writes it to a temporary file, synced and then named by the hash. An object the
  // store or the open batch holds already keeps its copy, and the new file goes. A body that
  // is not `size` bytes long, or a `write` that stops, stores nothing.
  using BodyWriter = std::function<bool(const std::function<bool(ByteView)>& emit)>;
  [[nodiscard]] StoreResult<Hash> put_loose_streamed(ObjectKind kind, std::uint64_t size, const BodyWriter& write);
  [[nodiscard]] StoreResult<StoredObject> read_object(const Hash& id);
  bool contains(const Hash& id);
  // `contains` for a caller about to record a reference to the object instead of storing it
  // again: a held object is freshened as a put of it would be, so that a gc running meanwhile
  // does not judge it old and unreachable and remove it under the new reference.
  bool reuse(const Hash& id);
  std::vector<StoreResult<StoredObject>> read_many(std::span<const Hash> ids);
  // What read_many returns for each id, handed to `take(i, result)` on the thread that read it
  // instead of held until all are: a pass over many objects that keeps only a verdict on each
  // holds one body per thread, and the threads never wait for one another between batches.
  // `take` must be safe to call from several threads at once; an object looked for again (found
  // nowhere, or moved by another process meanwhile) is read with read_object on the calling
  // thread after the others.
  using TakeObject = std::function<void(std::size_t, StoreResult<StoredObject>&&)>;
  void read_each(std::span<const Hash> ids, const TakeObject& take);
  [[nodiscard]] static fs::IoResult<std::vector<std::pair<Hash, fs::Path>>> loose_objects(fs::FileSystem& fs,
                                                                                          const fs::Path& dir);
  [[nodiscard]] fs::IoResult<std::vector<std::pair<Hash, fs::Path>>> loose_objects() const {
    return loose_objects(*fs_, dir_);
  }
  // How many loose objects there are, counted only until there are more than `limit`: whether
  // a commit should pack needs no more, nor their names and paths.
  [[nodiscard]] fs::IoResult<std::size_t> count_loose_objects(std::size_t limit) const;
  [[nodiscard]] fs::IoResult<std::vector<Hash>> all_ids() const;
  std::size_t pack_count() const { return packs_.size(); }
  [[nodiscard]] StoreResult<Hash> write_loose(ObjectKind kind, ByteView body);
  // None when the file does not exist.
  [[nodiscard]] StoreResult<std::optional<StoredObject>> read_loose(const fs::Path& path, const Hash& id) const;

  // ---- packs
  [[nodiscard]] StoreResult<void> load_packs();
  const std::vector<std::shared_ptr<const Pack>>& packs() const { return packs_; }
  std::optional<std::pair<std::size_t, PackEntry>> find_packed(const Hash& id) const;
  [[nodiscard]] StoreResult<StoredObject> read_packed(const Pack& pack, const Hash& id, const PackEntry& e) const;
  [[nodiscard]] StoreResult<PackWriter> start_pack() const;
  [[nodiscard]] fs::IoResult<PackEntry> append_packed(PackWriter& w, const Hash& id, ObjectKind kind,
                                                      std::uint32_t raw_len, std::uint8_t flags, ByteView stored);
  [[nodiscard]] StoreResult<PackEntry> pack_object(PackWriter& w, const Hash& id, ObjectKind kind, ByteView body);
  [[nodiscard]] StoreResult<PackEntry> pack_object(PackWriter& w, const Hash& id, ObjectKind kind, ByteView body,
                                                   bool nocompress);
  [[nodiscard]] StoreResult<void> finish_pack(const std::string& name, const fs::Path& tmp_pack,
                                              const std::vector<PackEntry>& sorted_entries);
  [[nodiscard]] StoreResult<PackStats> write_pack(std::vector<Hash> ids, const std::vector<fs::Path>& loose_to_remove,
                                                  const std::vector<fs::Path>& packs_to_remove, int level);
  // The packs left out because their index is damaged; empty in a sound store.
  const std::vector<AsidePack>& aside_packs() const { return aside_; }
  // Writes each such index anew from its pack: every record is read as a packed read reads it,
  // and only those that match their ids are listed (a damaged record is left out, and so is what
  // follows a record header that cannot be one). The index is replaced atomically, and the packs
  // are loaded again. Fails on I/O errors; a pack that cannot be read stays aside.
  [[nodiscard]] StoreResult<std::vector<RebuiltIndex>> rebuild_aside_indexes();
  bool is_nocompress(const Hash& id) const;
  std::unordered_set<Hash> nocompress_set() const;
  // The packs written above the ordinary zstd level, by name (`pack-levels`, pack.cpp): their
  // frames are copied by a repack at the same level. Kept to the packs present after each write.
  std::map<std::string, int> pack_levels() const;
  void note_pack_level(const std::optional<std::string>& written, int level);
  // A packed entry's stored bytes as they lie; none when they cannot be read.
  std::optional<Bytes> stored_frame(const Pack& pack, const PackEntry& e) const;
  // From now on, the packs present note each entry a read checks (Pack::note_checked), so that a
  // repack of them at their level copies those without checking them again. For gc's mark,
  // which reads most of what its repack then copies.
  void note_checked_reads() const;

  // ---- write batches
  BatchGuard begin_batch();
  [[nodiscard]] StoreResult<void> commit_batch(WriteBatch batch);
  [[nodiscard]] StoreResult<void> restart_batch();
  [[nodiscard]] StoreResult<void> spill_batch(WriteBatch& batch);
  // When the open batch holds more than `bytes` of objects in memory, starts its pack now: a
  // writer of many megabytes (a checkpoint's graph chunks) then has each put compressed into the
  // pack as it comes instead of holding up to kBatchMaxBytes of bodies first. The objects stored
  // and the pack's durability are as a spill at the limit gives.
  [[nodiscard]] StoreResult<void> spill_held_over(std::uint64_t bytes);
  [[nodiscard]] StoreResult<std::vector<Hash>> put_batched(std::span<const std::pair<ObjectKind, ByteView>> objects);
  // As put_batched, the objects' ids given: `ids[i]` must be hash::object_id of `objects[i]`
  // (a caller that hashed each body on the thread that made it). Ids not given one for one are
  // not used: the bodies are hashed.
  [[nodiscard]] StoreResult<std::vector<Hash>> put_batched(std::span<const std::pair<ObjectKind, ByteView>> objects,
                                                           std::span<const Hash> ids);
  [[nodiscard]] StoreResult<std::vector<Hash>> put_batched(const std::vector<std::pair<ObjectKind, Bytes>>& objects);
  std::uint32_t batch_depth() const { return batch_depth_; }
  // Drops everything the open batch holds, as if it had never been put: for a caller that owns the
  // outermost scope and found what it was storing unacceptable. The scope still ends as usual.
  void discard_batch();
  const WriteBatch* batch() const { return batch_ ? &*batch_ : nullptr; }

  // ---- typed access
  // The body of an object that must be of the given kind.
  [[nodiscard]] StoreResult<Bytes> get_typed(const Hash& id, ObjectKind expected);
  // Reads an object of `kind` and decodes its body with `decode` (returning T or an
  // ObjectError); decoding failures become the store error `Object`.
  template <class T, class Decode>
  [[nodiscard]] StoreResult<T> get_decoded(const Hash& id, ObjectKind kind, Decode&& decode) {
    auto body = get_typed(id, kind);
    if (!body) return store_fail(std::move(body.error()));
    auto v = decode(ByteView(*body));
    if (!v) return store_fail(StoreError::from_object(std::move(v.error())));
    return std::move(*v);
  }
  // `get_decoded` with the record's own `T::from_cbor`; receipts, identities and attestations
  // are read this way by the trust layer.
  template <class T>
  [[nodiscard]] StoreResult<T> get_record(const Hash& id, ObjectKind kind) {
    return get_decoded<T>(id, kind, [](ByteView b) { return T::from_cbor(b); });
  }
  [[nodiscard]] StoreResult<std::vector<Hash>> get_state(const Hash& id);
  [[nodiscard]] StoreResult<Hash> put_state(const std::vector<Hash>& sorted_heads);
  [[nodiscard]] StoreResult<Hash> put_chunk_nocompress(ByteView bytes);
  // Changes with their text blobs: `get_change` also lists every text blob read, each
  // followed by its chunks, in the order the decoder asked for them.
  [[nodiscard]] StoreResult<std::pair<Change, std::vector<Hash>>> get_change(const Hash& id);
  [[nodiscard]] StoreResult<Change> load_change(const Hash& id);
  [[nodiscard]] StoreResult<StreamedChange> get_change_streamed(const Hash& id);
  [[nodiscard]] StoreResult<Change> get_change_header(const Hash& id);
  [[nodiscard]] StoreResult<Hash> put_change(const Change& change);
  [[nodiscard]] StoreResult<Identity> get_identity(const Hash& id);
  [[nodiscard]] StoreResult<Hash> put_identity(const Identity& identity);
  // The store's TextBlobSource: reads a text blob and its chunks, appends their ids to `read`;
  // a store failure goes into `slot` and comes back as the schema error
  // "text blob {12 hex}: {store error}".
  [[nodiscard]] objects::ObjResult<Lines> read_text_blob(std::vector<Hash>& read, std::optional<StoreError>& slot,
                                                         const Hash& blob, std::uint32_t line_count, TextForm form);
  // What read_text_blob would append to `read` for the text, when the blob and each of its
  // chunks are found at read_many's first look and the text decodes; nothing otherwise, and the
  // caller reads it with read_text_blob for the answer. Safe on worker threads, as read_many is.
  [[nodiscard]] std::optional<std::vector<Hash>> text_blob_ids_if_whole(const Hash& blob, std::uint32_t line_count,
                                                                        TextForm form);
  // Stores the chunks of every text blob (one put_batched), then each blob record.
  [[nodiscard]] StoreResult<void> put_contents(std::span<const TextBlobItem> items);

  // ---- maintenance
  [[nodiscard]] StoreResult<PackStats> pack_loose_objects();
  [[nodiscard]] StoreResult<std::size_t> merge_packs();
  [[nodiscard]] StoreResult<std::pair<PackStats, std::size_t>> repack(int level);
  [[nodiscard]] StoreResult<PruneStats> prune(const std::unordered_set<Hash>& reachable, GracePeriod grace);
  // The same with ages taken at `started`, the beginning of a collection run, rather than now:
  // nothing modified at or after it is removed, whatever the grace period.
  [[nodiscard]] StoreResult<PruneStats> prune(const std::unordered_set<Hash>& reachable, GracePeriod grace,
                                              fs::FileTime started);
  // That prune, for a caller that repacks at `level` right after it. When the prune has packs to
  // rewrite, the pack the repack would write is written at once in their place (the prune's own
  // pack would only be rewritten), and `repacked` holds what `repack(level)` returns; otherwise
  // nothing is repacked and the caller repacks. Stored bytes, counts and failures are those of
  // the prune followed by `repack(level)`.
  [[nodiscard]] StoreResult<PruneRepacked> prune_then_repack(const std::unordered_set<Hash>& reachable,
                                                             GracePeriod grace, fs::FileTime started, int level);

  // ---- the writers' lock
  // A store that writes or reuses an object holds `writers.lock` shared from then until
  // release_write_hold (the operation naming its objects is recorded) or until it is dropped.
  // Prune runs only while gc holds that lock alone, so it never removes an object that a
  // running command stored or is about to reference before that command recorded it. A lock
  // rather than file times: an object written before gc began is as much at risk as one after.
  void release_write_hold() { write_hold_.reset(); }
  bool holds_writes() const { return write_hold_.has_value(); }
  // Takes the lock alone for a prune, waiting at most `max_wait` for the writers to finish;
  // false when they did not. While held, this store's own writes need no hold.
  [[nodiscard]] StoreResult<bool> lock_for_prune(std::chrono::milliseconds max_wait);
  void unlock_prune() { prune_hold_.reset(); }
  // Removes what interrupted or failed writes left in the store: temporary pack, index and
  // object files. Only while the prune lock is held, as every object writer holds it shared.
  // Returns the number of files removed and their bytes.
  [[nodiscard]] StoreResult<std::pair<std::uint64_t, std::uint64_t>> remove_temporaries();
  // The temporary files remove_temporaries would remove, with their sizes, in name order. Empty
  // while another command holds the store for writing: its files are not left over yet.
  [[nodiscard]] StoreResult<std::vector<std::pair<fs::Path, std::uint64_t>>> leftover_temporaries();
  // Stores a sound copy of an object whose copy here is missing or damaged: written as a loose
  // file (replacing a damaged one), which reads are sure to find when a packed copy fails. True
  // when it was written; false when the store already reads the object soundly.
  [[nodiscard]] StoreResult<bool> put_repaired(ObjectKind kind, ByteView body);
  // Removes the loose copies of objects that a pack holds soundly; returns the number removed.
  [[nodiscard]] StoreResult<std::uint64_t> remove_redundant_loose();

  // ---- side files
  fs::Path sig_path(const Hash& id) const;
  fs::Path index_path(std::string_view list, const Hash& id) const;
  // The signature file's bytes; none when the object was never signed.
  [[nodiscard]] StoreResult<std::optional<Bytes>> read_signature_file(const Hash& id) const;
  // Replaces the signature file with `cbor` (temporary file, fsync, rename, directory fsync).
  [[nodiscard]] StoreResult<void> write_signature_file(const Hash& id, ByteView cbor);
  // `Sig` is the trust layer's signature record: a `key` member and the list codecs
  // `Sig::list_from_cbor(ByteView)` and `Sig::list_to_cbor(const std::vector<Sig>&)`.
  template <class Sig>
  [[nodiscard]] StoreResult<std::vector<Sig>> signatures(const Hash& id) const;
  template <class Sig>
  [[nodiscard]] StoreResult<void> add_signature(const Hash& id, const Sig& sig);
  [[nodiscard]] StoreResult<std::vector<Hash>> read_index(std::string_view list, const Hash& id) const;
  [[nodiscard]] StoreResult<void> add_to_index(std::string_view list, const Hash& id, const Hash& entry);
  [[nodiscard]] StoreResult<std::vector<Hash>> receipt_subjects() const;
  [[nodiscard]] StoreResult<void> remove_side_files(const Hash& id);

 private:
  Store(fs::Path dir, fs::FileSystem& fs) : dir_(std::move(dir)), fs_(&fs) {}
  friend class BatchGuard;

  [[nodiscard]] StoreResult<Hash> write_new_loose(const Hash& id, ObjectKind kind, ByteView body);
  // Names the synced file at `tmp` as the loose object `id`; removes it when that fails.
  [[nodiscard]] StoreResult<void> name_loose_temporary(const fs::Path& tmp, const Hash& id);
  // The object's file at `tmp`, written whole and synced; removed again when that fails.
  [[nodiscard]] fs::IoResult<void> write_loose_temporary(const fs::Path& tmp, ObjectKind kind, ByteView body) const;
  // Writes the objects, none of them held yet, as loose files (loose_many.cpp).
  [[nodiscard]] StoreResult<void> write_new_loose_many(std::span<const WriteBatch::Pending> objects);
  [[nodiscard]] StoreResult<void> write_loose_window(std::span<const WriteBatch::Pending> objects);
  [[nodiscard]] StoreResult<void> hold_writes();
  // True when the object is held, loose or packed, having freshened the copy found.
  bool freshen_held(const Hash& id);
  [[nodiscard]] StoreResult<void> ensure_fanout(const Hash& id, const fs::Path& fan);
  // The same without the sync of `loose/`: true when the directory was made, and is not
  // durable until the caller syncs `loose/` and then marks the slot known.
  [[nodiscard]] StoreResult<bool> make_fanout(const Hash& id, const fs::Path& fan);
  [[nodiscard]] StoreResult<Hash> put_into_batch(const Hash& id, ObjectKind kind, ByteView body);
  [[nodiscard]] StoreResult<StoredObject> read_from_batch(const Hash& id);
  void fail_batch(WriteBatch& batch, const StoreError& e);
  // Forgets what the batch holds and removes its unfinished pack file.
  void drop_batch_contents(WriteBatch& batch);
  [[nodiscard]] StoreResult<void> end_scope();
  [[nodiscard]] StoreResult<StoredObject> read_object_from(const Hash& id, bool skip_loose);
  // The first look of read_many at one object: its pack when an index names it (a loose copy
  // only when the packed one fails), else its loose file. Nothing when found in neither.
  std::optional<StoreResult<StoredObject>> read_first_look(const Hash& id,
                                                           const std::optional<std::pair<std::size_t, PackEntry>>& where);
  [[nodiscard]] StoreResult<StoredObject> read_object_once(const Hash& id, bool skip_loose);
  // Whether the pack indexes in the directory are other than the ones loaded.
  bool packs_changed() const;
  [[nodiscard]] StoreResult<PruneStats> prune_at(const std::unordered_set<Hash>& reachable, GracePeriod grace,
                                                 fs::FileTime now, bool strict);
  [[nodiscard]] StoreResult<PruneRepacked> prune_at(const std::unordered_set<Hash>& reachable, GracePeriod grace,
                                                    fs::FileTime now, bool strict, std::optional<int> repack_level);
  // write_pack, telling through `placed` whether the new pack was put in place (so that a
  // failure after that point has changed the store).
  [[nodiscard]] StoreResult<PackStats> write_pack(std::vector<Hash> ids, const std::vector<fs::Path>& loose_to_remove,
                                                  const std::vector<fs::Path>& packs_to_remove, int level,
                                                  bool& placed);

  fs::Path dir_;
  fs::FileSystem* fs_;
  std::vector<std::shared_ptr<const Pack>> packs_;
  std::vector<AsidePack> aside_;
  std::optional<WriteBatch> batch_;
  std::uint32_t batch_depth_ = 0;
  // Fan-out directories seen to exist; forgotten whenever maintenance may have removed some.
  std::bitset<256> known_fanout_;
  // Packs given a fresh time by this store already: one touch covers every object in them.
  std::unordered_set<std::string> freshened_packs_;
  std::optional<fs::FlockGuard> write_hold_;
  std::optional<fs::FlockGuard> prune_hold_;
};

namespace store {
// Reads and verifies one record of a pack file at the place its index entry gives.
[[nodiscard]] StoreResult<StoredObject> read_pack_record(const fs::ReadableFile& file, const Hash& id,
                                                         const PackEntry& e);
// The same against a size already taken from the open file.
[[nodiscard]] StoreResult<StoredObject> read_pack_record(const fs::ReadableFile& file, std::uint64_t file_size,
                                                         const Hash& id, const PackEntry& e);
// True for "pack-*.idx" names.
bool is_pack_index(const fs::Path& path);
// The name between "pack-" and ".pack" (or ".idx"); empty for a path not named so.
std::string pack_name(const fs::Path& pack_path);
// Runs the after-commit rule: more than 4096 loose objects are packed, then 17 or more packs
// are merged. The commit is already recorded, so a failure is only a warning; it is returned
// for the caller to print as "warning: {text}".
[[nodiscard]] StoreResult<void> maintain_after_commit(Store& store);
// The same with the loose objects already counted (`count_loose_objects(kLooseLimit)`) since
// every object of the commit was placed.
[[nodiscard]] StoreResult<void> maintain_after_commit(Store& store, fs::IoResult<std::size_t> loose);
// The store's TextBlobSink: stores each batch with put_contents; on failure keeps the error in
// `slot` (owned by the caller of the encode) and stops the encoder.
TextBlobSink store_sink(Store& store, std::optional<StoreError>& slot);
// `Store::read_text_blob` as a TextBlobSource; `read` and `slot` are the caller's.
TextBlobSource text_source(Store& store, std::vector<Hash>& read, std::optional<StoreError>& slot);
}  // namespace store

// ---- template members

template <class Sig>
StoreResult<std::vector<Sig>> Store::signatures(const Hash& id) const {
  auto bytes = read_signature_file(id);
  if (!bytes) return store_fail(std::move(bytes.error()));
  if (!*bytes) return std::vector<Sig>{};
  auto list = Sig::list_from_cbor(ByteView(**bytes));
  if (!list) return store_fail(StoreError::from_object(std::move(list.error())));
  return std::vector<Sig>(std::move(*list));
}

template <class Sig>
StoreResult<void> Store::add_signature(const Hash& id, const Sig& sig) {
  auto list = signatures<Sig>(id);
  if (!list) return store_fail(std::move(list.error()));
  std::erase_if(*list, [&](const Sig& s) { return s.key == sig.key; });
  list->push_back(sig);
  std::stable_sort(list->begin(), list->end(), [](const Sig& a, const Sig& b) { return a.key < b.key; });
  Bytes cbor = Sig::list_to_cbor(*list);
  return write_signature_file(id, cbor);
}

}  // namespace vek
