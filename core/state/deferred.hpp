#pragma once
// What a history-only state keeps of a text file whose graph it has not built: where the graph
// can be read from and the edits applied to it since.
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/text_blob.hpp"
#include "core/objects/types.hpp"
#include "core/tree/once_cell.hpp"
#include "core/tree/tree_maps.hpp"

namespace vek {

struct GraphBase {
  enum class Kind : std::uint8_t { None, Blob, Inline };
  Kind kind = Kind::None;
  Hash blob{};         // Blob: the graph blob
  cbor::Value value;   // Inline: the file graph's value

  static GraphBase none() { return {}; }
  static GraphBase from_blob(const Hash& h) { return {Kind::Blob, h, {}}; }
  static GraphBase from_value(cbor::Value v) { return {Kind::Inline, {}, std::move(v)}; }
};

// One change's edits of the node, applied since the base.
struct PendingEdits {
  Hash change{};
  std::vector<Edit> edits;
};

// Whether a record's fields still wait to be decoded from its stored bytes: a large state
// index is read without building every record, and each is decoded on first use (its graph key
// is known from the start). Copies carry the mark along with the stored bytes.
class StoredMark {
 public:
  StoredMark() = default;
  StoredMark(const StoredMark& o) : set_(o.is_set()) {}
  StoredMark& operator=(const StoredMark& o) {
    set_.store(o.is_set(), std::memory_order_release);
    return *this;
  }
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  void set(bool v) { set_.store(v, std::memory_order_release); }

 private:
  std::atomic<bool> set_{false};
};

struct DeferredGraph {
  GraphBase base;
  std::vector<PendingEdits> pending;
  // One for each pending insert whose line table is empty, in the order of those inserts.
  std::vector<TextRef> text_refs;
  // The graph key, computed on request and dropped whenever a change is appended.
  tree::OnceCell<Hash> key;
  // The record as a state index stored it (after its node id), while nothing was appended
  // since: writing the index again copies these bytes instead of encoding the record.
  ByteView stored;
  std::shared_ptr<const void> stored_owner;  // the buffer `stored` points into
  // Set while `base`, `pending` and `text_refs` are not filled in yet: `state::decode_stored`
  // fills them. Whoever reads those fields of a record it did not build calls it first.
  StoredMark undecoded;
};

// The records of a large state index as stored, in node order: each is found by a search of
// the stored node ids and built on first use, so that reading the index touches nothing but the
// bytes and a table of where each record starts. Shared by the maps that hold it; safe to read
// from several threads at once.
class StoredRecords {
 public:
  using value_type = std::pair<const NodeId, std::shared_ptr<DeferredGraph>>;

  // `starts` holds where each record (its node id first) begins in `section`, ascending by
  // node, then the end of the last one; `owner` keeps `section` alive. `nodes` and `keys` are
  // each record's node id and graph key as stored (its first 16 and last 32 bytes), held apart
  // so that finding a record and reading its key touch no page of the section.
  static std::shared_ptr<const StoredRecords> make(ByteView section, std::vector<std::uint32_t> starts,
                                                    std::shared_ptr<const void> owner, std::vector<NodeId> nodes,
                                                    std::vector<Hash> keys);
  StoredRecords(const StoredRecords&) = delete;
  StoredRecords& operator=(const StoredRecords&) = delete;
  ~StoredRecords();

  std::size_t size() const { return count_; }
  // The index of the node's record, or size() when there is none.
  std::size_t find(const NodeId& node) const;
  NodeId node_at(std::size_t i) const;
  // The record's bytes after its node id, as stored.
  ByteView bytes_at(std::size_t i) const;
  // The record as stored, its node id first: records next to each other are next to each
  // other in memory.
  ByteView whole_at(std::size_t i) const;
  // The record, built on first request.
  const value_type& at(std::size_t i) const;
  // The graph key stored with the record (its last 32 bytes).
  Hash key_at(std::size_t i) const;
  // What keeps the records' bytes alive.
  const std::shared_ptr<const void>& owner() const { return owner_; }
  // Drops the records' hold on this object (they point into it): called once no map holds it.
  void release() const;

 private:
  struct Slot;
  StoredRecords() = default;

  ByteView section_;
  std::vector<std::uint32_t> starts_;
  std::vector<NodeId> nodes_;
  std::vector<Hash> keys_;
  std::shared_ptr<const void> owner_;
  std::size_t count_ = 0;
  Slot* slots_ = nullptr;
  std::size_t mapped_ = 0;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
  std::weak_ptr<const StoredRecords> self_;
};

// Node -> deferred record, as a hash map would hold them. Records read from a large state index
// stay in its stored table (built one by one as they are asked for) until one is changed or
// removed; the map then holds its own entry instead.
class DeferredMap {
 public:
  using key_type = NodeId;
  using mapped_type = std::shared_ptr<DeferredGraph>;
  using value_type = std::pair<const NodeId, mapped_type>;

  class const_iterator {
   public:
    using value_type = DeferredMap::value_type;
    using reference = const value_type&;
    using pointer = const value_type*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const;
    pointer operator->() const { return &**this; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return added_ == o.added_ && stored_ == o.stored_; }

   private:
    friend class DeferredMap;
    const DeferredMap* map_ = nullptr;
    HashMap<NodeId, mapped_type>::const_iterator added_{};
    std::size_t stored_ = 0;
    void skip_gone();
  };
  using iterator = const_iterator;

  DeferredMap() = default;
  explicit DeferredMap(std::shared_ptr<const StoredRecords> stored);

  const_iterator begin() const;
  const_iterator end() const;
  const_iterator find(const NodeId& node) const;
  bool contains(const NodeId& node) const { return find(node) != end(); }
  std::size_t count(const NodeId& node) const { return contains(node) ? 1 : 0; }
  // Stops the program when the node has no record.
  const mapped_type& at(const NodeId& node) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  void reserve(std::size_t n) { added_.reserve(n); }

  // The graph key of the node's record while it is still in the stored table (read from its
  // bytes, nothing built); none otherwise.
  std::optional<Hash> stored_key(const NodeId& node) const;
  // The record's bytes after its node id while it is still in the stored table; none otherwise.
  std::optional<ByteView> stored_bytes(const NodeId& node) const;
  // Takes a table of records of nodes the map holds none of, while it holds no table: records
  // made by one large change are then held as their bytes rather than one object each.
  void adopt_stored(std::shared_ptr<const StoredRecords> stored);

  std::size_t erase(const NodeId& node);
  mapped_type& operator[](const NodeId& node);
  void insert_or_assign(const NodeId& node, mapped_type record);
  // Adds the record unless the node has one; the node's entry and whether it was added.
  std::pair<const_iterator, bool> emplace(const NodeId& node, mapped_type record);

  // For writing an index: the stored table (none when there is none), whether its i-th record
  // is still this map's, and the entries held apart from it.
  const StoredRecords* stored() const { return stored_ ? stored_->records.get() : nullptr; }
  bool holds_stored(std::size_t i) const { return stored_ && (gone_.empty() || !gone_[i]); }
  const HashMap<NodeId, mapped_type>& added() const { return added_; }

 private:
  // Releases the table's records when the last map holding the table goes.
  struct Holder {
    std::shared_ptr<const StoredRecords> records;
    explicit Holder(std::shared_ptr<const StoredRecords> r) : records(std::move(r)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
      if (records) records->release();
    }
  };
  // The stored record's index when the map still holds it there.
  std::optional<std::size_t> stored_index(const NodeId& node) const;
  // Moves a stored record into `added_`; false when there is none.
  bool take_stored(const NodeId& node);

  HashMap<NodeId, mapped_type> added_;
  std::shared_ptr<const Holder> stored_;
  std::vector<bool> gone_;  // empty until a stored record is taken
  std::size_t gone_count_ = 0;
};

// A file's record as one change alone makes it: that change's edits of the node, in edit order,
// none an insert holding its lines, and a text reference for each insert.
struct NewRecord {
  NodeId node{};
  std::span<const Edit* const> edits;
  std::span<const TextRef* const> refs;
};

namespace state {

// From this many, the records a change starts are held as a stored table.
inline constexpr std::size_t kPackedRecordsFrom = 4096;

// The records, ascending by node, as the stored table a state index read in place would give:
// each the bytes its writer would write, its graph key known. None when one cannot be stored.
std::shared_ptr<const StoredRecords> pack_new_records(const Hash& change, std::span<const NewRecord> records);

// Fills in the fields of a record read from a state index without decoding it; nothing for
// any other record. Safe to call from several threads at once.
void decode_stored(const DeferredGraph& record);

}  // namespace state

}  // namespace vek
