#pragma once
// What a state keeps of each change, and one whole-content replacement of a node; with the
// canonical forms checkpoint payloads store them in.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/schema.hpp"
#include "core/objects/types.hpp"
#include "core/util/bytes.hpp"

namespace vek {

// A change's message: a text of its own, or one read in place from bytes that outlive it (a
// cached state file's change records, which the block of entries sharing them keeps alive): a
// long history's messages are most of a state's change table, and few are ever read.
class MetaMessage {
 public:
  MetaMessage() = default;
  MetaMessage(std::string text) : own_(std::move(text)) {}  // NOLINT: a message is its text
  MetaMessage(const char* text) : own_(text) {}              // NOLINT
  static MetaMessage in_place(std::string_view text) {
    MetaMessage m;
    m.at_ = text.data();
    m.len_ = text.size();
    return m;
  }
  std::string_view view() const { return at_ != nullptr ? std::string_view(at_, len_) : std::string_view(own_); }
  operator std::string_view() const { return view(); }  // NOLINT
  operator std::string() const { return std::string(view()); }  // NOLINT
  bool empty() const { return view().empty(); }
  bool operator==(const MetaMessage& o) const { return view() == o.view(); }

 private:
  std::string own_;
  const char* at_ = nullptr;
  std::size_t len_ = 0;
};

struct ChangeMeta {
  std::vector<Hash> deps;  // as the change stores them (ascending)
  MetaMessage message;
  ChangeId change_id{};
  KeyId author{};
  std::uint64_t wall = 0;
  std::uint32_t logical = 0;
  ChangeKind kind = ChangeKind::Normal;
  // The entry's bytes in the cached state file it was read from, where those stay (as the
  // message does): writing the state again copies them instead of encoding the entry.
  ByteView stored;

  static ChangeMeta of(const Change& c);

  // [hash, change id, deps, message, wall, logical, kind, author]
  cbor::Value encode(const Hash& hash) const;
  [[nodiscard]] static objects::ObjResult<std::pair<Hash, ChangeMeta>> decode(const cbor::Value& v);
  // The fields; where the entry was read from is no part of it.
  bool operator==(const ChangeMeta& o) const {
    return deps == o.deps && message == o.message && change_id == o.change_id && author == o.author &&
           wall == o.wall && logical == o.logical && kind == o.kind;
  }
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
