#pragma once
// What a history-only state keeps of a text file whose graph it has not built: where the graph
// can be read from and the edits applied to it since.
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
};

}  // namespace vek
