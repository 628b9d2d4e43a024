/*
 * Turns change metadata and replacement records into CBOR arrays and back. Fields are found by
 * position alone, so each encoder and its decoder must agree on order and count. A decoder checks
 * the array's shape first, then reads the fields in turn and returns the first error, never a
 * half-filled result. The node-level pair wraps lists of records and leaves each record to
 * ReplaceRecord.
 */
#include "core/state/change_meta.hpp"

namespace vek {

namespace {

using cbor::Value;
using objects::ObjResult;
using objects::schema_error;

[[gnu::noinline]] Value hash_value(const Hash& h) { return Value::bytes(h.view()); }
Value optional_hash(const std::optional<Hash>& h) { return h ? hash_value(*h) : Value::null(); }

// Null is a success that holds no hash, which keeps "no content" apart from a malformed value;
// anything but null must read as a hash.
ObjResult<std::optional<Hash>> read_optional_blob(const Value& v) {
  if (v.is_null()) return std::optional<Hash>{};
  auto h = objects::as_hash(v, "blob");
  if (!h) return std::unexpected(h.error());
  return std::optional<Hash>{*h};
}

}  // namespace

// The aggregate is filled by position, so this list must follow the order of the field
// declarations. `stored` stays empty because a meta made from a change has no cached bytes behind
// it.
ChangeMeta ChangeMeta::of(const Change& c) {
  return ChangeMeta{c.deps, c.message, c.change_id, c.author, c.hlc.wall_ms, c.hlc.logical, c.kind, {}};
}

// The hash is passed in because the meta does not hold its own; decode hands it back beside the
// meta for the same reason.
cbor::Value ChangeMeta::encode(const Hash& hash) const {
  cbor::Array dep_values;
  dep_values.reserve(deps.size());
  for (const auto& d : deps) dep_values.push_back(hash_value(d));
  cbor::Array a;
  a.reserve(8);
  a.push_back(hash_value(hash));
  a.push_back(Value::bytes(change_id.view()));
  a.push_back(Value::array(std::move(dep_values)));
  a.push_back(Value::text(std::string(message.view())));
  a.push_back(Value::uint(wall));
  a.push_back(Value::uint(logical));
  a.push_back(Value::uint(static_cast<std::uint8_t>(kind)));
  a.push_back(hash_value(author));
  return Value::array(std::move(a));
}

ObjResult<std::pair<Hash, ChangeMeta>> ChangeMeta::decode(const cbor::Value& v) {
  if (!v.is_array()) return schema_error("change meta: expected array");
  const auto& a = v.as_array();
  if (a.size() != 8) return schema_error("change meta: expected 8 fields");
  auto hash = objects::as_hash(a[0], "hash");
  if (!hash) return std::unexpected(hash.error());
  auto id = objects::as_id16(a[1], "change id");
  if (!id) return std::unexpected(id.error());
  auto deps = objects::as_array(a[2], "deps");
  if (!deps) return std::unexpected(deps.error());
  ChangeMeta m;
  m.change_id = ChangeId::from(*id);
  for (const auto& d : **deps) {
    auto h = objects::as_hash(d, "dep");
    if (!h) return std::unexpected(h.error());
    // Dependencies keep the order of the payload; nothing here sorts them or drops repeats.
    m.deps.push_back(*h);
  }
  auto message = objects::as_text(a[3], "message");
  if (!message) return std::unexpected(message.error());
  // The message gets a text of its own here, so the meta does not depend on `v` staying alive.
  m.message = **message;
  auto wall = objects::as_u64(a[4], "wall");
  if (!wall) return std::unexpected(wall.error());
  m.wall = *wall;
  auto logical = objects::as_u32(a[5], "logical");
  if (!logical) return std::unexpected(logical.error());
  m.logical = *logical;
  auto kind = objects::as_u64(a[6], "kind");
  if (!kind) return std::unexpected(kind.error());
  // Checked before the cast so that no value outside 0 to 2 becomes a ChangeKind: a stored 3 ends
  // as "unknown change kind 3".
  if (*kind > 2) return schema_error("unknown change kind " + std::to_string(*kind));
  m.kind = static_cast<ChangeKind>(*kind);
  auto author = objects::as_hash(a[7], "author");
  if (!author) return std::unexpected(author.error());
  m.author = *author;
  return std::pair{*hash, std::move(m)};
}

cbor::Value ReplaceRecord::encode() const {
  cbor::Array a;
  a.reserve(3);
  a.push_back(hash_value(change));
  a.push_back(optional_hash(old_content));
  a.push_back(optional_hash(new_content));
  return Value::array(std::move(a));
}

ObjResult<ReplaceRecord> ReplaceRecord::decode(const cbor::Value& v) {
  if (!v.is_array()) return schema_error("record: expected array");
  const auto& a = v.as_array();
  if (a.size() != 3) return schema_error("record: expected 3 fields");
  auto change = objects::as_hash(a[0], "change");
  if (!change) return std::unexpected(change.error());
  auto old_content = read_optional_blob(a[1]);
  if (!old_content) return std::unexpected(old_content.error());
  auto new_content = read_optional_blob(a[2]);
  if (!new_content) return std::unexpected(new_content.error());
  // The array holds change, old, new, while the struct declares the old content first, hence the
  // different order here.
  return ReplaceRecord{*old_content, *change, *new_content};
}

namespace state {

// Records are written in the order given, so a caller that needs canonical bytes must sort them
// first, as the checkpoint writer does with canonical_records.
cbor::Value encode_node_replaces(const NodeId& node, const std::vector<ReplaceRecord>& records) {
  cbor::Array list;
  list.reserve(records.size());
  for (const auto& r : records) list.push_back(r.encode());
  cbor::Array a;
  a.push_back(Value::bytes(node.view()));
  a.push_back(Value::array(std::move(list)));
  return Value::array(std::move(a));
}

ObjResult<std::pair<NodeId, std::vector<ReplaceRecord>>> decode_node_replaces(const cbor::Value& v) {
  if (!v.is_array()) return schema_error("replace: expected array");
  const auto& a = v.as_array();
  if (a.size() != 2) return schema_error("replace: expected [node, records]");
  auto node = objects::as_id16(a[0], "node");
  if (!node) return std::unexpected(node.error());
  auto records = objects::as_array(a[1], "records");
  if (!records) return std::unexpected(records.error());
  std::vector<ReplaceRecord> out;
  for (const auto& r : **records) {
    auto rec = ReplaceRecord::decode(r);
    if (!rec) return std::unexpected(rec.error());
    out.push_back(*rec);
  }
  return std::pair{NodeId::from(*node), std::move(out)};
}

}  // namespace state
}  // namespace vek
