// Where a write batch holds each object it took: a slot table over its own lists.
#include <cstring>

#include "core/error/unreachable.hpp"
#include "core/store/store.hpp"

namespace vek {

namespace {

// The mask must be a power of two less one, which holds because the table starts at 64 slots and
// only doubles.
std::size_t start_of(const Hash& id, std::size_t mask) {
  std::uint64_t v;
  std::memcpy(&v, id.bytes.data(), sizeof v);  // ids are uniformly distributed already
  return static_cast<std::size_t>(v) & mask;
}

}  // namespace

// Undoes the slot encoding, one more than the index shifted left with the low bit set for pending,
// so that 0 can mean empty: index 3 is stored as 8 when pending and 7 when in the pack. The slot
// must not be 0.
const Hash& WriteBatch::id_at(std::uint64_t slot) const {
  const std::uint64_t value = slot - 1;
  const std::size_t index = static_cast<std::size_t>(value >> 1);
  if ((value & 1) != 0) return pending[index].id;
  return pack->entries[index].hash;
}

// Probes linearly to the id's slot or the first empty one. It ends because put_slot keeps at least
// half the slots empty; a table of no slots must not get here, which is why locate tests used_
// first.
std::size_t WriteBatch::slot_of(const Hash& id) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = start_of(id, mask);; i = (i + 1) & mask)
    if (slots_[i] == 0 || id_at(slots_[i]) == id) return i;
}

std::optional<WriteBatch::Location> WriteBatch::locate(const Hash& id) const {
  if (used_ == 0) return std::nullopt;
  const std::uint64_t slot = slots_[slot_of(id)];
  if (slot == 0) return std::nullopt;
  return Location{((slot - 1) & 1) != 0, static_cast<std::size_t>((slot - 1) >> 1)};
}

void WriteBatch::put_slot(const Hash& id, std::uint64_t value) {
  // Grows before the table passes half full: the 33rd id in 64 slots gives 66 > 64, so 128.
  // Rehashing reads ids back through the lists, which must still hold them.
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint64_t s : old) {
      if (s == 0) continue;
      std::size_t i = start_of(id_at(s), mask);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  const std::size_t i = slot_of(id);
  // An id already present gets its new location without being counted twice.
  if (slots_[i] == 0) ++used_;
  slots_[i] = value;
}

void WriteBatch::note_pending() {
  if (pending.empty()) VEK_UNREACHABLE("a pending object noted with none pending");
  put_slot(pending.back().id, 1 + ((static_cast<std::uint64_t>(pending.size() - 1) << 1) | 1));
}

void WriteBatch::note_packed() {
  if (!pack || pack->entries.empty()) VEK_UNREACHABLE("a packed object noted with no record in the pack");
  put_slot(pack->entries.back().hash, 1 + (static_cast<std::uint64_t>(pack->entries.size() - 1) << 1));
}

void WriteBatch::note_spilled() {
  // Must run while pending is still filled, since slots not yet rewritten are compared through it.
  if (!pack || pack->entries.size() < pending.size())
    VEK_UNREACHABLE("pending objects noted as spilled before the pack holds them");
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pack->entries[i].hash != pending[i].id) VEK_UNREACHABLE("a spilled pack out of the pending order");
    // Found through the pending id, which is the record's id as well.
    slots_[slot_of(pending[i].id)] = 1 + (static_cast<std::uint64_t>(i) << 1);
  }
}

void WriteBatch::forget_locations() {
  slots_.clear();
  used_ = 0;
}

}  // namespace vek
