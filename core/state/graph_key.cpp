// Graph keys: a digest that changes whenever a history-only state's graph of a file can have
// changed, computed without building the graph.
#include <algorithm>

#include "core/cbor/cbor.hpp"
#include "core/state/state.hpp"

namespace vek {

namespace {

// Hashes a fixed prefix, the node id, the graph's base and the set of change ids applied to it.
// The edits themselves are not hashed; their change's id stands for them. `State::graph_key` picks
// the source: the basis of a built graph, the key in the stored table, or the deferred record,
// whose key is computed once and cached.
constexpr std::string_view kKeyPrefix{"vek graph key 1\0", 16};

void feed_prefix(hash::Hasher& h, const NodeId& node) {
  h.update(as_bytes(kKeyPrefix));
  h.update(node.view());
}

}  // namespace

namespace state {

// Decoding comes first because an undecoded record's `pending` is not filled in, and its size
// would be wrong.
Hash compute_graph_key(const NodeId& node, const DeferredGraph& record) {
  decode_stored(record);
  return prefix_graph_key(node, record, record.pending.size());
}

namespace {

// Reads `base` and `pending` directly, so the record must already be decoded. The leading tag
// keeps the kinds of base apart.
Hash key_over(const NodeId& node, const DeferredGraph& record, std::size_t count, std::span<const Hash> applied) {
  hash::Hasher h;
  feed_prefix(h, node);
  switch (record.base.kind) {
    case GraphBase::Kind::None: {
      const std::uint8_t tag = 0;
      h.update(ByteView(&tag, 1));
      break;
    }
    case GraphBase::Kind::Blob: {
      const std::uint8_t tag = 1;
      h.update(ByteView(&tag, 1));
      h.update(record.base.blob.view());
      break;
    }
    case GraphBase::Kind::Inline: {
      Bytes enc;
      enc.push_back(2);
      cbor::encode_value(record.base.value, enc);
      h.update(enc);
      break;
    }
  }
  std::vector<Hash> changes;
  changes.reserve(count + applied.size());
  for (std::size_t i = 0; i < count; ++i) changes.push_back(record.pending[i].change);
  changes.insert(changes.end(), applied.begin(), applied.end());
  // Sorting and removing duplicates makes the key independent of the order of application: pending
  // C, A, C with applied B hashes as A, B, C with a count of 3.
  std::sort(changes.begin(), changes.end());
  changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
  std::uint8_t length[8];
  // Written lowest byte first whatever the machine's byte order: 258 becomes 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(std::uint64_t(changes.size()) >> (8 * i));
  h.update(ByteView(length, 8));
  for (const auto& c : changes) h.update(c.view());
  return h.finalize();
}

}  // namespace

// `count` must not exceed the number of pending entries, and the caller decodes the record
// beforehand.
Hash prefix_graph_key(const NodeId& node, const DeferredGraph& record, std::size_t count) {
  return key_over(node, record, count, {});
}

Hash grown_graph_key(const NodeId& node, const DeferredGraph& record, std::span<const Hash> applied) {
  // Nothing applied: the record's own key, which may be one it kept from an earlier base.
  if (applied.empty()) return record_key(node, record);
  decode_stored(record);
  return key_over(node, record, record.pending.size(), applied);
}

// A record from the stored table has its key set when built, so asking for it decodes nothing.
const Hash& record_key(const NodeId& node, const DeferredGraph& record) {
  return record.key.get_or_init([&] { return compute_graph_key(node, record); });
}

}  // namespace state

std::optional<Hash> State::graph_key(const NodeId& node) const {
  if (!deferred) return std::nullopt;
  if (auto g = graphs.find(node); g != graphs.end()) {
    auto b = built.find(node);
    // The basis counts only while it names this very graph object; for a graph replaced since, or
    // one without a record, no key is given.
    if (b == built.end() || b->second.graph != g->second.get() || !b->second.record) return std::nullopt;
    return state::grown_graph_key(node, *b->second.record, b->second.applied);
  }
  // A record still as a state index stored it carries its key: nothing to build.
  if (auto key = deferred->stored_key(node)) return key;
  auto it = deferred->find(node);
  if (it == deferred->end()) {
    // No change count follows the tag here, so this differs from the key of a record with no base
    // and no changes.
    hash::Hasher h;
    feed_prefix(h, node);
    const std::uint8_t none = 0;
    h.update(ByteView(&none, 1));
    return h.finalize();
  }
  return state::record_key(node, *it->second);
}

}  // namespace vek
