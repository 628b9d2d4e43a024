#pragma once
// What a state keeps of each change, and one whole-content replacement of a node; with the
// canonical forms checkpoint payloads store them in.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/schema.hpp"
#include "core/objects/types.hpp"

namespace vek {

struct ChangeMeta {
  std::vector<Hash> deps;  // as the change stores them (ascending)
  std::string message;
  ChangeId change_id{};
  KeyId author{};
  std::uint64_t wall = 0;
  std::uint32_t logical = 0;
  ChangeKind kind = ChangeKind::Normal;

  static ChangeMeta of(const Change& c);

  // [hash, change id, deps, message, wall, logical, kind, author]
  cbor::Value encode(const Hash& hash) const;
  [[nodiscard]] static objects::ObjResult<std::pair<Hash, ChangeMeta>> decode(const cbor::Value& v);
  bool operator==(const ChangeMeta&) const = default;
};

struct ReplaceRecord {
  std::optional<Hash> old_content;  // absent when the change replaced nothing
  Hash change{};
  std::optional<Hash> new_content;  // absent when the change removed the content

  // [change, old, new]
  cbor::Value encode() const;
  [[nodiscard]] static objects::ObjResult<ReplaceRecord> decode(const cbor::Value& v);
  bool operator==(const ReplaceRecord&) const = default;
};

namespace state {
// [node, [record...]]
cbor::Value encode_node_replaces(const NodeId& node, const std::vector<ReplaceRecord>& records);
[[nodiscard]] objects::ObjResult<std::pair<NodeId, std::vector<ReplaceRecord>>> decode_node_replaces(
    const cbor::Value& v);
}  // namespace state

}  // namespace vek
