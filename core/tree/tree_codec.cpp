// The canonical CBOR form of a tree graph, as checkpoint payloads store it.
#include <algorithm>

#include "core/tree/tree_graph.hpp"

namespace vek {

namespace {

using objects::ObjResult;
using objects::schema_error;
using cbor::Value;

// Out of line: g++ 12 misreads the inlined move of a fresh byte-string Value as out of bounds.
[[gnu::noinline]] Value hash_value(const Hash& h) { return Value::bytes(h.view()); }
// Gives only the change half of an op id. The index goes beside it as a field of its own, so an op
// id takes two fields in a row, the layout `read_op_id` expects.
Value op_change(const OpId& op) { return hash_value(op.change); }

// The entries are pointed at, not copied, so the result holds only while `m` lives and is left
// unchanged.
template <class T>
std::vector<const std::pair<const OpId, T>*> sorted_ops(const CowMap<OpId, T>& m) {
  std::vector<const std::pair<const OpId, T>*> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(&kv);
  // Op ids are map keys and so distinct: no two entries tie, and the unstable sort can give one
  // order only.
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

// Each entry is three fields: change, index, and the list of deleters. With the two halves of the
// op id kept apart, op (C, 2) deleted by A and B becomes [C, 2, [A, B]]. The deleters are written
// in the order the set holds them, without sorting here.
cbor::Array encode_deleted(const CowMap<OpId, DeleterSet>& deleted) {
  cbor::Array out;
  out.reserve(deleted.size());
  for (auto* kv : sorted_ops(deleted)) {
    cbor::Array deleters;
    deleters.reserve(kv->second.size());
    for (const auto& h : kv->second) deleters.push_back(hash_value(h));
    cbor::Array entry;
    entry.reserve(3);
    entry.push_back(op_change(kv->first));
    entry.push_back(Value::uint(kv->first.index));
    entry.push_back(Value::array(std::move(deleters)));
    out.push_back(Value::array(std::move(entry)));
  }
  return out;
}

// Reads the first two fields of an entry and does not check the length itself: callers must have
// checked the size of `item` first, as they do with their tests for 3, 4 or 5 fields.
ObjResult<OpId> read_op_id(const cbor::Array& item) {
  auto change = objects::as_hash(item[0], "op change");
  if (!change) return std::unexpected(change.error());
  auto index = objects::as_u32(item[1], "op index");
  if (!index) return std::unexpected(index.error());
  return OpId{*change, *index};
}

ObjResult<NodeId> read_node(const cbor::Value& v) {
  auto id = objects::as_id16(v, "node");
  if (!id) return std::unexpected(id.error());
  return NodeId::from(*id);
}

// `singular` only words the errors. On a failure `into` may already hold the entries read so far,
// so the caller has to drop the tables, as `decode` does by returning.
ObjResult<void> read_deleted(const cbor::Value& v, std::string_view singular,
                             CowMap<OpId, DeleterSet>& into) {
  const std::string name(singular);
  if (!v.is_array()) return schema_error(name + ": expected array");
  for (const auto& item : v.as_array()) {
    if (!item.is_array()) return schema_error(name + ": expected array");
    const auto& a = item.as_array();
    if (a.size() != 3) return schema_error(name + ": expected 3 fields");
    auto op = read_op_id(a);
    if (!op) return std::unexpected(op.error());
    auto list = objects::as_array(a[2], "deleters");
    if (!list) return std::unexpected(list.error());
    DeleterSet set;
    for (const auto& d : **list) {
      auto h = objects::as_hash(d, "deleter");
      if (!h) return std::unexpected(h.error());
      set.push_back(*h);
    }
    // Deleter sets are searched by bisection elsewhere, which needs them ascending. A list that
    // arrives as B, A, B is accepted and kept as A, B.
    hash::sort_unique_in_place(set);
    // An op listed twice keeps the deleters of its last entry; the two lists are not merged.
    into.insert_or_assign(*op, std::move(set));
  }
  return {};
}

}  // namespace

// Each table is written in ascending id order, so the bytes depend on what the tables hold and not
// on how the maps were filled. The by-node and alive indexes are left out, since they follow from
// these tables and `decode` builds them again.
cbor::Value TreeGraph::encode() const {
  const auto& t = tables();

  std::vector<NodeId> node_ids;
  node_ids.reserve(t.nodes.size());
  for (const auto& [id, kind] : t.nodes) node_ids.push_back(id);
  std::sort(node_ids.begin(), node_ids.end());
  cbor::Array nodes;
  nodes.reserve(node_ids.size());
  for (const auto& id : node_ids) {
    // A node without an introducer still gets its third field, as null, because `decode` refuses
    // an entry of any other length.
    auto intro = t.introducers.find(id);
    nodes.push_back(Value::array({Value::bytes(id.view()), Value::uint(static_cast<std::uint8_t>(t.nodes.at(id))),
                                  intro == t.introducers.end() ? Value::null() : Value::bytes(intro->second.view())}));
  }

  cbor::Array placements;
  placements.reserve(t.placements.size());
  for (auto* kv : sorted_ops(t.placements)) {
    const auto& p = kv->second;
    placements.push_back(Value::array({op_change(kv->first), Value::uint(kv->first.index), Value::bytes(p.node.view()),
                                       Value::bytes(p.parent.view()), Value::text(p.name)}));
  }

  cbor::Array modes;
  modes.reserve(t.modes.size());
  for (auto* kv : sorted_ops(t.modes)) {
    modes.push_back(Value::array({op_change(kv->first), Value::uint(kv->first.index),
                                  Value::bytes(kv->second.node.view()), Value::uint(kv->second.mode.bits())}));
  }

  // These keys are the stored format: `decode` asks for each table by the same number, so
  // renumbering one would make existing checkpoints unreadable.
  cbor::Map m;
  m.emplace(0, Value::array(std::move(nodes)));
  m.emplace(1, Value::array(std::move(placements)));
  m.emplace(2, Value::array(encode_deleted(t.deleted_placements)));
  m.emplace(3, Value::array(std::move(modes)));
  m.emplace(4, Value::array(encode_deleted(t.deleted_modes)));
  return Value::map(std::move(m));
}

// Everything is read into the local `t`, and the first error returns before a graph exists, so a
// caller gets either all the tables or none.
ObjResult<TreeGraph> TreeGraph::decode(const cbor::Value& v) {
  if (!v.is_map()) return schema_error("tree graph: expected map");
  const auto& m = v.as_map();
  TreeTables t;

  auto nodes_v = objects::field(m, 0, "nodes");
  if (!nodes_v) return std::unexpected(nodes_v.error());
  auto nodes = objects::as_array(**nodes_v, "nodes");
  if (!nodes) return std::unexpected(nodes.error());
  for (const auto& item : **nodes) {
    if (!item.is_array()) return schema_error("node entry: expected array");
    const auto& a = item.as_array();
    if (a.size() != 3) return schema_error("node entry: expected 3 fields");
    auto node = read_node(a[0]);
    if (!node) return std::unexpected(node.error());
    auto kind = objects::as_u64(a[1], "kind");
    if (!kind) return std::unexpected(kind.error());
    // Checked on the full 64-bit number before the cast: 0 to 3 pass and 4 is refused. Casting
    // first would cut a value such as 256 down to a valid kind if the enum is a byte wide.
    if (*kind >= 4) return schema_error("unknown node kind " + std::to_string(*kind));
    t.nodes.insert_or_assign(*node, static_cast<NodeKind>(*kind));
    // Null leaves no introducer entry at all, which is the state `encode` writes as null, so the
    // absence survives a round trip.
    if (!a[2].is_null()) {
      auto intro = objects::as_hash(a[2], "introducer");
      if (!intro) return std::unexpected(intro.error());
      t.introducers.insert_or_assign(*node, *intro);
    }
  }

  auto placements_v = objects::field(m, 1, "placements");
  if (!placements_v) return std::unexpected(placements_v.error());
  auto placements = objects::as_array(**placements_v, "placements");
  if (!placements) return std::unexpected(placements.error());
  for (const auto& item : **placements) {
    if (!item.is_array()) return schema_error("placement: expected array");
    const auto& a = item.as_array();
    // Must come before `read_op_id` and the reads of `a[2]` to `a[4]`, which index the array
    // without a check.
    if (a.size() != 5) return schema_error("placement: expected 5 fields");
    auto op = read_op_id(a);
    if (!op) return std::unexpected(op.error());
    auto node = read_node(a[2]);
    if (!node) return std::unexpected(node.error());
    auto parent = read_node(a[3]);
    if (!parent) return std::unexpected(parent.error());
    auto name = objects::as_text(a[4], "name");
    if (!name) return std::unexpected(name.error());
    // Checkpoints come from peers too: a name must never step out of its directory.
    if (auto ok = objects::check_placement_name(**name); !ok) return std::unexpected(ok.error());
    t.store_placement(*op, Placement{**name, *node, *parent});
  }

  auto deleted_p = objects::field(m, 2, "deleted placements");
  if (!deleted_p) return std::unexpected(deleted_p.error());
  // The deleters go straight into their map, after the placements are stored, so nothing derived
  // from them is up to date until `refresh_all` below.
  if (auto r = read_deleted(**deleted_p, "deleted placement", t.deleted_placements); !r)
    return std::unexpected(r.error());

  auto modes_v = objects::field(m, 3, "modes");
  if (!modes_v) return std::unexpected(modes_v.error());
  auto modes = objects::as_array(**modes_v, "modes");
  if (!modes) return std::unexpected(modes.error());
  for (const auto& item : **modes) {
    if (!item.is_array()) return schema_error("mode: expected array");
    const auto& a = item.as_array();
    if (a.size() != 4) return schema_error("mode: expected 4 fields");
    auto op = read_op_id(a);
    if (!op) return std::unexpected(op.error());
    auto node = read_node(a[2]);
    if (!node) return std::unexpected(node.error());
    auto bits = objects::as_u64(a[3], "mode bits");
    if (!bits) return std::unexpected(bits.error());
    // `from_bits` gets the number unnarrowed and can refuse it, so a mode it does not accept fails
    // the whole decode and is not masked into another one.
    auto mode = Mode::from_bits(*bits);
    if (!mode) return std::unexpected(mode.error());
    t.store_mode(*op, ModeOp{*node, *mode});
  }

  auto deleted_m = objects::field(m, 4, "deleted modes");
  if (!deleted_m) return std::unexpected(deleted_m.error());
  if (auto r = read_deleted(**deleted_m, "deleted mode", t.deleted_modes); !r) return std::unexpected(r.error());

  // Has to wait until the ops and both deleter tables are in: whether an op is alive depends on
  // its deleters, and an index built earlier would count deleted ops as alive.
  t.refresh_all();
  TreeGraph g;
  g.tables_.set(std::move(t));
  return g;
}

}  // namespace vek
