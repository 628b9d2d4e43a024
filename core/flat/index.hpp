#pragma once
// The state index: a compact binary image of a history-only state, so that reopening a
// workspace is one file read. Changes, replace records and deferred records are fixed-width
// fields; the tree's tables are decoded on first use.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/objects/schema.hpp"
#include "core/state/state.hpp"
#include "core/util/bytes.hpp"
#include "core/util/vouch.hpp"

namespace vek::flat {

// A state index body as pieces in order: bytes written for it, and stretches of the stored
// index it was read from, unchanged records, taken as they lie (views into the state's stored
// bytes: valid while the state lives). Joined, they are write_index's bytes; writing them one
// after another spares copying a large index into fresh memory first.
struct IndexPieces {
  std::vector<Bytes> written;
  std::vector<ByteView> pieces;  // views into `written` and into the stored index
  // What keeps the stored records viewed alive, so that the state may let go of them.
  std::vector<std::shared_ptr<const void>> owners;
  std::size_t size() const;
  Bytes joined() const;
};

// None for a full state, a state with a loaded graph, or a pending insert that holds its lines
// (the format stores no line text).
std::optional<IndexPieces> write_index_pieces(const State& state);
// The same, the records encoded first: `records_written` is then called, before the tree is
// encoded, so that a caller whose state is spent may let go of its records (a first commit's,
// one per file) and the tree's encoding takes their room. The pieces keep the stored records
// they view alive.
std::optional<IndexPieces> write_index_pieces(const State& state, const std::function<void()>& records_written);
std::optional<Bytes> write_index(const State& state);
// Told of each stretch of the records that the walk finding their starts has passed (some
// megabytes at a time), which the reader needs no longer unless a record is asked for again.
using PassedOver = std::function<void(ByteView)>;
// With `owner` (the buffer that holds `bytes`, kept alive as long as the state needs it), the
// deferred records and tree tables keep their stored bytes as views into it, so that writing
// the state again copies what did not change. With an owner, `passed` is kept for the stored
// tree view, decoded on first use: it must not refer to anything that dies before the state.
[[nodiscard]] objects::ObjResult<State> read_index(ByteView bytes, std::shared_ptr<const void> owner = nullptr,
                                                 const PassedOver& passed = {});
[[nodiscard]] objects::ObjResult<State::DeferredMap> read_deferred(ByteView section,
                                                                 const std::shared_ptr<const void>& owner = nullptr,
                                                                 const PassedOver& passed = {});

// Only the change records of a state index body (after its head lines and check).
[[nodiscard]] objects::ObjResult<State> read_index_changes(ByteView bytes);

// Only the tree of a state index body whose change records end at `at` (ChangeTable::end).
[[nodiscard]] objects::ObjResult<TreeGraph> read_index_tree(ByteView bytes, std::size_t at,
                                                          const std::shared_ptr<const void>& owner = nullptr);
// Only the tree tables' block of that tree, as stored: for queries that read a few nodes in
// place (tree::index_entries_within) and need neither the decoded tables nor the stored view.
[[nodiscard]] objects::ObjResult<ByteView> read_index_tree_tables(ByteView bytes, std::size_t at);
// Only the deferred records of such a body, searched in place in `bytes` (which `owner` keeps
// alive) when they allow it: for queries that build the graphs of a few files.
[[nodiscard]] objects::ObjResult<State::DeferredMap> read_index_deferred(ByteView bytes, std::size_t at,
                                                                       const std::shared_ptr<const void>& owner);

// The stored record of `node` in such a body (its bytes after the node id; its graph key is the
// last 32), found by a search of the record starts its deferred block ends with and checked
// alone as the walk checks each record. None when the block lists no starts, the node has no
// record, or anything does not line up: `read_index_deferred` then walks and says. Every
// stretch read is offered to `vouch` first (none when one is refused).
[[nodiscard]] std::optional<ByteView> find_index_record(ByteView bytes, std::size_t at, const NodeId& node,
                                                        const util::Vouch& vouch = {});

// What such a body stores of one node in its records: its deferred record (bytes after the node
// id; none when it has none, as a directory) and its replace records. Found in place, every
// stretch read offered to `vouch` first; none when the record starts are not listed, anything
// does not line up, or a stretch is refused.
struct NodeRecords {
  std::optional<ByteView> record;
  std::vector<ReplaceRecord> replaces;
};
[[nodiscard]] std::optional<NodeRecords> find_node_records(ByteView bytes, std::size_t at, const NodeId& node,
                                                           const util::Vouch& vouch = {});

// The blobs that the deferred records of such a body name as their graph bases, each record
// walked without being decoded: for keeping those blobs alive, where nothing else of the state
// is wanted. Fails where `read_index` would refuse the sections after the change records.
[[nodiscard]] objects::ObjResult<std::vector<Hash>> read_index_base_blobs(ByteView bytes, std::size_t at);

}  // namespace vek::flat
