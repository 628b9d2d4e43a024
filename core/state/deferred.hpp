#pragma once
// What a history-only state keeps of a text file whose graph it has not built: where the graph
// can be read from and the edits applied to it since.
#include <atomic>
#include <memory>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/text_blob.hpp"
#include "core/objects/types.hpp"
#include "core/tree/once_cell.hpp"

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

namespace state {

// Fills in the fields of a record read from a state index without decoding it; nothing for
// any other record. Safe to call from several threads at once.
void decode_stored(const DeferredGraph& record);

}  // namespace state

}  // namespace vek
