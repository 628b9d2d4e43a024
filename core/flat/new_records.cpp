// The records of the files one large change starts, held as the bytes a state index would
// store: a first commit's are one per file, and as objects each took several allocations and a
// copy of its edit.
#include <cstring>

#include "core/flat/cursor.hpp"
#include "core/flat/record_write.hpp"
#include "core/state/state.hpp"

namespace vek::state {

namespace {

// At least the bytes `write_record` writes for the record: its table of hashes names each
// change at most once per field that names one.
std::size_t record_bound(const NewRecord& r) {
  std::size_t hashes = 1 + r.refs.size();
  std::size_t edits = 0;
  for (const Edit* e : r.edits) {
    hashes += 2 + e->atoms.size();
    edits += 1 + 16 + 2 * (1 + 4 + 4) + 4 + e->atoms.size() * (4 + 4 + 4);
  }
  return 16 + 1 + 4 + 32 * hashes + 4 + 4 + 4 + edits + 4 + r.refs.size() * (1 + 4 + 4 + 4) + 32;
}

}  // namespace

std::shared_ptr<const StoredRecords> pack_new_records(const Hash& change, std::span<const NewRecord> records) {
  std::size_t bound = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0 && !(records[i - 1].node < records[i].node)) return nullptr;
    bound += record_bound(records[i]);
  }
  if (bound > 0xffffffffu) return nullptr;  // record starts are 32-bit
  // Reserved at the bound (the buffer is not grown by doubling): the pages past what is written
  // are never touched.
  auto section = std::make_shared<Bytes>();
  section->reserve(bound);
  std::vector<std::uint32_t> starts;
  std::vector<NodeId> nodes;
  std::vector<Hash> keys;
  starts.reserve(records.size() + 1);
  nodes.reserve(records.size());
  keys.reserve(records.size());
  for (const NewRecord& r : records) {
    // The record as applying the change to a map without it makes it, encoded and let go.
    DeferredGraph d;
    PendingEdits pending{change, {}};
    pending.edits.reserve(r.edits.size());
    for (const Edit* e : r.edits) {
      pending.edits.push_back(*e);
      pending.edits.back().stored_text.reset();
    }
    d.pending.push_back(std::move(pending));
    d.text_refs.reserve(r.refs.size());
    for (const TextRef* ref : r.refs) d.text_refs.push_back(*ref);
    starts.push_back(static_cast<std::uint32_t>(section->size()));
    if (!flat::write_record(*section, r.node, d)) return nullptr;
    nodes.push_back(r.node);
    keys.push_back(record_key(r.node, d));
  }
  starts.push_back(static_cast<std::uint32_t>(section->size()));
  const ByteView view(section->data(), section->size());
  return StoredRecords::make(view, std::move(starts), std::move(section), std::move(nodes), std::move(keys));
}

}  // namespace vek::state
