#pragma once
// The value types records embed: clock stamps, modes, vertices and references into changes.
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/error/unreachable.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/lines/lines.hpp"
#include "core/objects/schema.hpp"
#include "core/objects/text_blob.hpp"
#include "core/util/boxed_optional.hpp"

namespace vek {

using KeyId = Hash;

// Hybrid logical clock stamp; in records the map {0: wall_ms, 1: logical}.
struct Hlc {
  std::uint64_t wall_ms = 0;
  std::uint32_t logical = 0;
  auto operator<=>(const Hlc&) const = default;

  // "hlc: expected map", "missing field 0 (hlc.wall_ms)", "hlc.logical: exceeds u32", ...
  [[nodiscard]] static objects::ObjResult<Hlc> from_value(const cbor::Value& v);
  cbor::Value to_value() const;
};

// Mode of a tree entry; in records exec + 2 * opaque.
struct Mode {
  bool exec = false;
  bool opaque = false;
  std::uint8_t bits() const { return static_cast<std::uint8_t>(exec | (opaque << 1)); }
  // Numbers 0 to 3; anything else is "unknown mode bits {n}".
  [[nodiscard]] static objects::ObjResult<Mode> from_bits(std::uint64_t b);
  std::string debug() const;  // "Mode { exec: true, opaque: false }"
  bool operator==(const Mode&) const = default;
};

// An atom of a file graph: the inserting change and the line's index among its inserted lines.
struct AtomId {
  Hash change;
  std::uint32_t index = 0;
  auto operator<=>(const AtomId&) const = default;
};

// Start < atoms (by AtomId) < End. In CBOR: 0 start, 1 end, [hash, index] an atom.
struct Vertex {
  enum class Tag : std::uint8_t { Start = 0, Atom = 1, End = 2 };
  Tag tag = Tag::Start;
  AtomId atom{};  // meaningful only for Atom

  static Vertex start() { return {Tag::Start, {}}; }
  static Vertex end() { return {Tag::End, {}}; }
  static Vertex at(const Hash& change, std::uint32_t index) { return {Tag::Atom, {change, index}}; }
  bool is_start() const { return tag == Tag::Start; }
  bool is_end() const { return tag == Tag::End; }
  bool is_atom() const { return tag == Tag::Atom; }

  auto operator<=>(const Vertex& o) const {
    if (auto c = tag <=> o.tag; c != 0) return c;
    if (tag != Tag::Atom) return std::strong_ordering::equal;
    return atom <=> o.atom;
  }
  bool operator==(const Vertex& o) const { return tag == o.tag && (tag != Tag::Atom || atom == o.atom); }
};

// A tree operation of a change: its hash and its index in that change's tree_ops.
struct OpId {
  Hash change;
  std::uint32_t index = 0;
  auto operator<=>(const OpId&) const = default;
};

// Atoms [from, to) inserted by one change.
struct AtomRange {
  Hash change;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  auto operator<=>(const AtomRange&) const = default;
};

enum class NodeKind : std::uint8_t { File = 0, Dir = 1, Symlink = 2, Subrepo = 3 };
enum class ChangeKind : std::uint8_t { Normal = 0, Resolution = 1, WorkingCopy = 2 };

std::string_view debug_name(NodeKind k);
std::string_view debug_name(ChangeKind k);

struct TreeOp {
  enum class Tag : std::uint8_t { Create = 0, Delete = 1, Move = 2, SetMode = 3 };
  Tag tag = Tag::Create;
  NodeId node{};
  NodeKind kind = NodeKind::File;  // Create
  Mode mode{};                     // Create, SetMode
  NodeId parent{};                 // Create, Move
  std::string name;                // Create, Move
  OpId old{};                      // Delete (the placement), Move, SetMode

  static TreeOp create(NodeId node, NodeKind kind, Mode mode, NodeId parent, std::string name) {
    return {Tag::Create, node, kind, mode, parent, std::move(name), {}};
  }
  static TreeOp remove(NodeId node, OpId placement) { return {Tag::Delete, node, {}, {}, {}, {}, placement}; }
  static TreeOp move(NodeId node, OpId old, NodeId parent, std::string name) {
    return {Tag::Move, node, {}, {}, parent, std::move(name), old};
  }
  static TreeOp set_mode(NodeId node, OpId old, Mode mode) { return {Tag::SetMode, node, {}, mode, {}, {}, old}; }
  bool operator==(const TreeOp&) const = default;
};

class PackedTexts;  // core/lines/packed_texts.hpp

struct Edit {
  enum class Tag : std::uint8_t { Insert = 0, Delete = 1, Replace = 2 };
  Tag tag = Tag::Insert;
  NodeId node{};
  Vertex after{}, before{};         // Insert
  Lines lines;                      // Insert
  std::vector<AtomRange> atoms;     // Delete (non-empty)
  // The fields few edits fill are boxed: a whole tree's edits are one insert a file, held
  // through the snapshot and the commit.
  util::BoxedOptional<Hash> old_content;  // Replace
  util::BoxedOptional<Hash> new_content;  // Replace
  // Insert: the lines were stored as this text blob already and `lines` let go (empty), so a
  // change of a whole tree never holds every file's text; the change encodes as before.
  util::BoxedOptional<TextRef> stored_text;
  // Insert: the lines are text `packed_index` of `packed` (`lines` is then empty), compressed
  // with their neighbours' while a large change waits to be stored (objects::pack_inserts).
  // Only the change's writer reads them so; objects::unpack_inserts gives them back as lines.
  std::shared_ptr<const PackedTexts> packed;
  std::uint32_t packed_index = 0;

  static Edit insert(NodeId node, Vertex after, Vertex before, Lines lines) {
    Edit e;
    e.tag = Tag::Insert;
    e.node = node;
    e.after = after;
    e.before = before;
    e.lines = std::move(lines);
    return e;
  }
  static Edit remove(NodeId node, std::vector<AtomRange> atoms) {
    Edit e;
    e.tag = Tag::Delete;
    e.node = node;
    e.atoms = std::move(atoms);
    return e;
  }
  static Edit replace(NodeId node, std::optional<Hash> old_content, std::optional<Hash> new_content) {
    Edit e;
    e.tag = Tag::Replace;
    e.node = node;
    e.old_content = old_content;
    e.new_content = new_content;
    return e;
  }
  // Lines compare by content, not by table identity.
  bool operator==(const Edit& o) const;
};

// A recorded change. Inside a change an all-zero hash in a reference means the change itself.
struct StreamedChange;

struct Change {
  std::uint32_t version = 3;
  ChangeId change_id{};
  std::vector<Hash> deps;  // strictly increasing bytewise
  KeyId author{};          // all zero when made without an identity
  Hlc hlc{};
  std::string message;
  std::vector<TreeOp> tree_ops;
  std::vector<Edit> edits;
  ChangeKind kind = ChangeKind::Normal;

  bool operator==(const Change&) const = default;

  // The change map; every text blob's content is handed to `sink` in batches of at most 256.
  cbor::Value to_value(const TextBlobSink& sink) const;
  // The canonical bytes, with the text blobs named but not kept: for hashes and bytes only.
  Bytes encode() const;
  // Encodes through a store sink that, when it fails, puts the store error into `failure`
  // and returns false; the result is then that error and no bytes.
  template <class StoreFailure>
  [[nodiscard]] std::expected<Bytes, StoreFailure> encode_storing_texts(const TextBlobSink& store_sink,
                                                                        std::optional<StoreFailure>& failure) const {
    auto bytes = encode_through(store_sink);
    if (bytes) return std::move(*bytes);
    if (!failure) VEK_UNREACHABLE("a store sink stopped the change encoder without a store error");
    return std::unexpected(*failure);
  }
  // The bytes, or none when the sink stopped the encoder.
  std::optional<Bytes> encode_through(const TextBlobSink& sink) const;
  // The bytes and every text-blob item, for sync bundles.
  std::pair<Bytes, std::vector<TextBlobItem>> encode_collecting_texts() const;

  // The full decoder: every field checked, text blobs read through `source`.
  [[nodiscard]] static objects::ObjResult<Change> from_value(const cbor::Value& v, const TextBlobSource& source);
  [[nodiscard]] static objects::ObjResult<Change> decode(ByteView bytes, const TextBlobSource& source);
  // The change without tree ops and edits, which are only passed over.
  [[nodiscard]] static objects::ObjResult<Change> decode_header(ByteView bytes);
  // Every tree op and edit, but the inserts' lines left unread: one TextRef per insert says
  // where they are. `own_hash` is the change's object hash.
  [[nodiscard]] static objects::ObjResult<StreamedChange> decode_streamed(ByteView bytes, const Hash& own_hash);
  // The edits into the nodes `wanted` accepts, in order, each read in full (text blobs through
  // `source`); every other edit is only passed over, as are the other fields but the version.
  [[nodiscard]] static objects::ObjResult<std::vector<Edit>> decode_edits_of(
      ByteView bytes, const std::function<bool(const NodeId&)>& wanted, const TextBlobSource& source);
  // The number of tree ops, every field before them only passed over and none after read.
  [[nodiscard]] static objects::ObjResult<std::uint64_t> count_tree_ops(ByteView bytes);
};

// A change whose inserts hold empty line tables, and where each insert's lines lie, in edit
// order.
struct StreamedChange {
  Change change;
  std::vector<TextRef> texts;
};

}  // namespace vek
