// The deferred records of a history-only state: those read from a large state index stay in
// its stored table, built one by one on first use.
#include <sys/mman.h>

#include <cstring>
#include <new>
#include <thread>

#include "core/state/deferred.hpp"
#include "core/error/unreachable.hpp"

namespace vek {

namespace {

// Serves node lookups from two places: entries a map holds itself, and a shared table of stored
// records whose slots are built on first request. Each slot goes one way, from kUnbuilt through
// kBuilding to kBuilt, and its memory holds an object only once it is built. A lookup tries
// `added_` first, then searches the table and passes over indices marked in `gone_`. Changing or
// removing a stored record marks it gone in that map alone, so other maps sharing the table still
// find it. Built slots point back at their table, and `release` must break that cycle before the
// table can be freed.
enum SlotState : std::uint8_t { kUnbuilt = 0, kBuilding = 1, kBuilt = 2 };

}  // namespace

// `entry.second` points at the `record` beside it, so a caller gets a reference to an ordinary map
// entry without a separate allocation for the record.
struct StoredRecords::Slot {
  value_type entry;
  DeferredGraph record;
  explicit Slot(const NodeId& node) : entry(node, nullptr) {}
};

// `starts` has one element more than there are records: {0, 60, 130} describes two records, so
// `nodes` and `keys` must each hold two. A mismatch stops the program, since later accesses index
// these arrays unchecked.
std::shared_ptr<const StoredRecords> StoredRecords::make(ByteView section, std::vector<std::uint32_t> starts,
                                                         std::shared_ptr<const void> owner, std::vector<NodeId> nodes,
                                                         std::vector<Hash> keys) {
  if (starts.empty()) VEK_UNREACHABLE("stored records without an end");
  if (nodes.size() != starts.size() - 1 || keys.size() != nodes.size())
    VEK_UNREACHABLE("stored records' node ids and keys do not match their starts");
  std::shared_ptr<StoredRecords> out(new StoredRecords());
  out->section_ = section;
  out->count_ = starts.size() - 1;
  out->starts_ = std::move(starts);
  out->nodes_ = std::move(nodes);
  out->keys_ = std::move(keys);
  out->owner_ = std::move(owner);
  // The array is value-initialized, so every state begins at zero, which is kUnbuilt.
  out->state_ = std::make_unique<std::atomic<std::uint8_t>[]>(out->count_);
  // Fresh anonymous pages cost nothing until touched: only the records asked for fault theirs in.
  const std::size_t bytes = out->count_ * sizeof(Slot);
  // mmap refuses a length of zero, so an empty table keeps `slots_` null and the destructor skips
  // the unmapping.
  if (bytes != 0) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    out->slots_ = static_cast<Slot*>(at);
    out->mapped_ = bytes;
  }
  // Held weakly so that the table does not keep itself alive; `at` locks it to make owning
  // pointers.
  out->self_ = out;
  return out;
}

// The slots lie in raw mapped memory, so their destructors are called by hand, and only where an
// object was constructed.
StoredRecords::~StoredRecords() {
  for (std::size_t i = 0; i < count_; ++i)
    if (state_[i].load(std::memory_order_acquire) == kBuilt) slots_[i].~Slot();
  if (slots_) ::munmap(slots_, mapped_);
}

// Binary search that relies on `nodes_` ascending in plain byte order. Among five records, a node
// at index 3 is found by probing 2, then 4, then 3.
std::size_t StoredRecords::find(const NodeId& node) const {
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(nodes_[mid].bytes.data(), node.bytes.data(), 16);
    if (c == 0) return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return count_;
}

NodeId StoredRecords::node_at(std::size_t i) const { return nodes_[i]; }

// A record from 60 to 130 gives the 54 bytes starting at 76, its 16-byte node id left out.
ByteView StoredRecords::bytes_at(std::size_t i) const {
  return section_.subspan(starts_[i] + 16, starts_[i + 1] - starts_[i] - 16);
}

// The thread that swaps kUnbuilt for kBuilding builds the slot, and others yield until it is done.
// The index is not checked and must be below `size()`.
const StoredRecords::value_type& StoredRecords::at(std::size_t i) const {
  auto& state = state_[i];
  if (state.load(std::memory_order_acquire) != kBuilt) {
    std::uint8_t expected = kUnbuilt;
    if (state.compare_exchange_strong(expected, kBuilding, std::memory_order_acq_rel)) {
      Slot* slot = new (&slots_[i]) Slot(node_at(i));
      DeferredGraph& r = slot->record;
      r.stored = bytes_at(i);
      r.stored_owner = owner_;
      // The key is known from the start; the rest waits for `state::decode_stored`.
      r.key.set(key_at(i));
      r.undecoded.set(true);
      // This pointer shares the table's reference count but points at the record, so whoever holds
      // the record keeps the whole table and its bytes alive.
      slot->entry.second = std::shared_ptr<DeferredGraph>(self_.lock(), &r);
      // The release store publishes the finished slot to threads whose acquire load sees kBuilt;
      // it must stay after all the slot's writes.
      state.store(kBuilt, std::memory_order_release);
    } else {
      while (state.load(std::memory_order_acquire) != kBuilt) std::this_thread::yield();
    }
  }
  return slots_[i].entry;
}

ByteView StoredRecords::whole_at(std::size_t i) const {
  return section_.subspan(starts_[i], starts_[i + 1] - starts_[i]);
}

Hash StoredRecords::key_at(std::size_t i) const { return keys_[i]; }

// Records still held elsewhere keep the table alive through their own pointers. No map may call
// `at` afterwards, because a built slot would then return a null record.
void StoredRecords::release() const {
  for (std::size_t i = 0; i < count_; ++i)
    if (state_[i].load(std::memory_order_acquire) == kBuilt) slots_[i].entry.second.reset();
}

DeferredMap::DeferredMap(std::shared_ptr<const StoredRecords> stored) {
  if (stored) stored_ = std::make_shared<const Holder>(std::move(stored));
}

// Stops at the next index the map still holds, or at the table's size, which is the position `end`
// uses.
void DeferredMap::const_iterator::skip_gone() {
  const StoredRecords* s = map_->stored();
  const std::size_t n = s ? s->size() : 0;
  while (stored_ < n && !map_->holds_stored(stored_)) ++stored_;
}

DeferredMap::const_iterator::reference DeferredMap::const_iterator::operator*() const {
  if (added_ != map_->added_.end()) return *added_;
  return map_->stored()->at(stored_);
}

DeferredMap::const_iterator& DeferredMap::const_iterator::operator++() {
  if (added_ != map_->added_.end()) {
    ++added_;
    // The walk visits `added_` first, and index 0 of the table may itself be gone, so it is
    // checked on crossing over.
    if (added_ == map_->added_.end()) skip_gone();
    return *this;
  }
  ++stored_;
  skip_gone();
  return *this;
}

DeferredMap::const_iterator DeferredMap::begin() const {
  const_iterator it;
  it.map_ = this;
  it.added_ = added_.begin();
  it.stored_ = 0;
  if (it.added_ == added_.end()) it.skip_gone();
  return it;
}

DeferredMap::const_iterator DeferredMap::end() const {
  const_iterator it;
  it.map_ = this;
  it.added_ = added_.end();
  it.stored_ = stored() ? stored()->size() : 0;
  return it;
}

std::optional<std::size_t> DeferredMap::stored_index(const NodeId& node) const {
  const StoredRecords* s = stored();
  if (!s) return std::nullopt;
  const std::size_t i = s->find(node);
  if (i == s->size() || !holds_stored(i)) return std::nullopt;
  return i;
}

DeferredMap::const_iterator DeferredMap::find(const NodeId& node) const {
  const_iterator it;
  it.map_ = this;
  it.added_ = added_.find(node);
  // `stored_` stays 0 here, as in a walk from `begin`, so incrementing this iterator later
  // continues through the whole table.
  if (it.added_ != added_.end()) return it;
  if (auto i = stored_index(node)) {
    it.stored_ = *i;
    return it;
  }
  return end();
}

// A node in `added_` gives none even if its record was moved there unchanged; the key must then
// come from the record.
std::optional<Hash> DeferredMap::stored_key(const NodeId& node) const {
  if (added_.contains(node)) return std::nullopt;
  auto i = stored_index(node);
  if (!i) return std::nullopt;
  return stored()->key_at(*i);
}

std::optional<ByteView> DeferredMap::stored_bytes(const NodeId& node) const {
  if (added_.contains(node)) return std::nullopt;
  auto i = stored_index(node);
  if (!i) return std::nullopt;
  return stored()->bytes_at(*i);
}

void DeferredMap::adopt_stored(std::shared_ptr<const StoredRecords> stored) {
  if (stored_) VEK_UNREACHABLE("a map of deferred records given a second stored table");
  if (!stored) return;
  // A node in both places would be counted twice by `size` and visited twice by a walk.
  for (std::size_t i = 0; i < stored->size(); ++i)
    if (added_.contains(stored->node_at(i))) VEK_UNREACHABLE("a stored record of a node the map holds");
  stored_ = std::make_shared<const Holder>(std::move(stored));
}

const DeferredMap::mapped_type& DeferredMap::at(const NodeId& node) const {
  auto it = find(node);
  if (it == end()) VEK_UNREACHABLE("no deferred record for node " + node.to_hex());
  return it->second;
}

// With ten stored records, two of them taken into `added_` and one new node added, this is 3 + (10
// - 2) = 11.
std::size_t DeferredMap::size() const {
  const StoredRecords* s = stored();
  return added_.size() + (s ? s->size() - gone_count_ : 0);
}

// The record object is shared, not copied: the table's slot and the new entry point at the same
// one.
bool DeferredMap::take_stored(const NodeId& node) {
  auto i = stored_index(node);
  if (!i) return false;
  const mapped_type& record = stored()->at(*i).second;
  added_.insert_or_assign(node, record);
  // An empty `gone_` means all stored records are still held, so the marks are allocated only at
  // the first removal.
  if (gone_.empty()) gone_.assign(stored()->size(), false);
  gone_[*i] = true;
  ++gone_count_;
  return true;
}

// A node is held in one place at most, so a hit in `added_` ends the work. A stored record is
// dropped without being built.
std::size_t DeferredMap::erase(const NodeId& node) {
  if (added_.erase(node) != 0) return 1;
  auto i = stored_index(node);
  if (!i) return 0;
  if (gone_.empty()) gone_.assign(stored()->size(), false);
  gone_[*i] = true;
  ++gone_count_;
  return 1;
}

// The stored record must be taken first, or the new entry would hide it while the table still
// counted it.
DeferredMap::mapped_type& DeferredMap::operator[](const NodeId& node) {
  auto it = added_.find(node);
  if (it != added_.end()) return it->second;
  (void)take_stored(node);
  return added_[node];
}

void DeferredMap::insert_or_assign(const NodeId& node, mapped_type record) {
  // Taken only to mark the table's record gone; the next line replaces the pointer.
  if (!added_.contains(node)) (void)take_stored(node);
  added_.insert_or_assign(node, std::move(record));
}

std::pair<DeferredMap::const_iterator, bool> DeferredMap::emplace(const NodeId& node, mapped_type record) {
  if (auto it = find(node); it != end()) return {it, false};
  added_.emplace(node, std::move(record));
  return {find(node), true};
}

}  // namespace vek
