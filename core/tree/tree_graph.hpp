#pragma once
// The tree of a state as a graph: nodes with kinds and introducers, placements (a node under a
// parent with a name) and mode ops, each keyed by the op that made it. Nothing is ever removed:
// deleting an op adds a deleter; an op is alive while it has none.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/schema.hpp"
#include "core/objects/types.hpp"
#include "core/tree/cow_map.hpp"
#include "core/tree/once_cell.hpp"
#include "core/tree/op_set.hpp"
#include "core/tree/tree_maps.hpp"
#include "core/tree/tree_view.hpp"

namespace vek {

struct Placement {
  std::string name;
  NodeId node{};
  NodeId parent{};
  bool operator==(const Placement&) const = default;
};

struct ModeOp {
  NodeId node{};
  Mode mode{};
  bool operator==(const ModeOp&) const = default;
};

// Sorted ascending, no duplicates.
using DeleterSet = std::vector<Hash>;

struct TreeTables {
  // A long history's tree holds some hundred thousand entries in these tables: a copy shares
  // them, shard by shard, until one of the two writes (see cow_map.hpp).
  CowMap<NodeId, NodeKind> nodes;
  CowMap<NodeId, Hash> introducers;
  CowMap<OpId, Placement> placements;
  CowMap<OpId, ModeOp> modes;
  CowMap<OpId, DeleterSet> deleted_placements;
  CowMap<OpId, DeleterSet> deleted_modes;
  CowMap<NodeId, OpSet> placements_by_node;
  CowMap<NodeId, OpSet> modes_by_node;
  CowMap<NodeId, OpSet> alive_placements_by_node;
  CowMap<NodeId, OpSet> alive_modes_by_node;

  bool placement_alive(const OpId& op) const;
  bool mode_alive(const OpId& op) const;
  // Store an op under its id (replacing one there) and index it by node.
  void store_placement(const OpId& op, Placement p);
  void store_mode(const OpId& op, ModeOp m);
  void add_placement_deleter(const OpId& op, const Hash& deleter);
  void add_mode_deleter(const OpId& op, const Hash& deleter);
  // Bring the op's membership in the alive-by-node index in line with its deleters.
  void refresh_placement(const OpId& op);
  void refresh_mode(const OpId& op);
  // Rebuild both alive-by-node indexes from scratch (after loading the tables).
  void refresh_all();
};

// The undecoded tree tables and introducers of a state index, shared between copies.
struct TreeIndexBytes {
  Bytes tables;
  Bytes introducers;
  // When set, the two sections are views into this buffer (the state index as read) and the
  // fields above stay empty, so that reading an index copies nothing.
  std::shared_ptr<const void> owner;
  ByteView owned_tables, owned_introducers;
  // The stored flattened tree (with an owner only), written back as read while no op was applied.
  ByteView owned_view;
  // Decodes `owned_view` when the view is first asked for (none when it holds no problem-free
  // view or does not decode: the tables are flattened instead). Most commands that load a
  // large state never look at the whole view, and building it costs tens of megabytes.
  std::function<std::optional<TreeView>(ByteView)> decode_view;
  // Decodes only the entries a filter takes, and writes the block again with some entries gone
  // and others added: a change to a few paths of a large stored view then never decodes it.
  std::function<std::optional<TreeView>(ByteView, const tree::EntryFilter&)> decode_view_part;
  std::function<std::optional<Bytes>(ByteView, const TreeEntries& gone, const TreeEntries& added)> patch_view;
  // Told of stored stretches a change has read and copied what it needs from (with an owner
  // only), so that a mapping's pages go back rather than stay resident beside the copy.
  std::function<void(ByteView)> let_go;

  ByteView tables_bytes() const { return owner ? owned_tables : ByteView(tables); }
  ByteView introducer_bytes() const { return owner ? owned_introducers : ByteView(introducers); }
};

// A node's effective mode: none, one (the greatest alive op and its mode), or conflicting.
struct ModeLookup {
  enum class Kind : std::uint8_t { None, One, Conflicting };
  Kind kind = Kind::None;
  OpId op{};
  Mode mode{};
  bool operator==(const ModeLookup&) const = default;
};

// (parent, name) of a placement, for `TreeGraph::placements_by_name`.
struct PlaceKey {
  NodeId parent{};
  std::string name;
  bool operator==(const PlaceKey&) const = default;
};
struct PlaceKeyHash {
  std::size_t operator()(const PlaceKey& k) const noexcept {
    return std::hash<NodeId>{}(k.parent) ^ (std::hash<std::string>{}(k.name) * 0x9e3779b97f4a7c15ULL);
  }
};
using PlacementsByName = std::unordered_map<PlaceKey, std::pair<NodeId, OpId>, PlaceKeyHash>;

class TreeGraph {
 public:
  TreeGraph();  // empty
  // A graph whose tables stay undecoded until first use; `view` is a stored problem-free view.
  static TreeGraph from_index(std::shared_ptr<const TreeIndexBytes> bytes, std::optional<TreeView> view);
  // A graph of tables built elsewhere (their alive-by-node indexes current).
  static TreeGraph from_tables(TreeTables tables);

  [[nodiscard]] static objects::ObjResult<TreeGraph> decode(const cbor::Value& v);
  cbor::Value encode() const;

  // Decodes the tables first when they are still index bytes.
  const TreeTables& tables() const;
  bool tables_decoded() const { return tables_.ready(); }
  const std::shared_ptr<const TreeIndexBytes>& index_bytes() const { return index_; }
  // The index bytes still describe the tables: no op was applied since they were read.
  bool index_bytes_current() const { return index_ && !changed_since_index_; }

  // Lookups.
  std::vector<std::pair<OpId, const Placement*>> placements_of(const NodeId& node) const;
  std::vector<std::pair<OpId, Mode>> modes_of(const NodeId& node) const;
  std::optional<std::pair<OpId, const Placement*>> placement(const OpId& op) const;
  std::optional<std::pair<OpId, Mode>> mode_op(const OpId& op) const;
  bool placement_alive(const OpId& op) const;
  bool mode_alive(const OpId& op) const;
  std::optional<Hash> introducer(const NodeId& node) const;
  std::optional<NodeKind> kind_of(const NodeId& node) const;
  ModeLookup mode_of(const NodeId& node) const;
  PlacementsByName placements_by_name() const;

  // Applies one resolved op under the id (change, index); keeps the view current or drops it.
  void apply_op(const Hash& change, std::uint32_t index, const TreeOp& op);
  // Takes the ops of these changes (each its hash and its resolved ops) away, leaving the graph
  // they would give had they never been applied. False, with nothing changed, when that cannot be
  // told exactly (a node they create that other ops name, an op they stored that is not there as
  // they stored it). The view is patched when that is simple and sure, else dropped.
  [[nodiscard]] bool take_away(std::span<const std::pair<Hash, std::vector<TreeOp>>> changes);

  // The flattened tree, built on first request: decoded from the stored one while the index
  // bytes are current, else flattened from the tables.
  const TreeView& view() const;
  bool view_built() const { return view_.ready(); }
  // The stored flattened tree while it still describes this graph (an index read in place, no
  // op applied since), for a caller that reads its entries in place; empty otherwise.
  ByteView stored_view_block() const;

 private:
  TreeTables& tables_mut();
  // Builds the view from the stored one before an op changes the graph, so that the op patches
  // it rather than leaving the whole tree to be flattened again.
  void view_before_change();

  tree::OnceCell<TreeTables> tables_;
  std::shared_ptr<const TreeIndexBytes> index_;
  bool changed_since_index_ = false;
  tree::OnceCell<HashMap<NodeId, Hash>> introducers_only_;
  tree::OnceCell<TreeView> view_;
};

namespace tree {

TreeView flatten(const TreeGraph& graph);

// The binary tables of a state index's tree section, and its introducer block.
[[nodiscard]] objects::ObjResult<TreeTables> read_index_tables(ByteView block);
[[nodiscard]] objects::ObjResult<HashMap<NodeId, Hash>> read_index_introducers(ByteView block);

// The entries that flattening the tables of a state index's tree section gives the listed
// nodes, after cutting the tables back to the ops of the changes `within` accepts (as a
// history query that shows one change does): read from the bytes in place, without decoding
// the tables or walking the whole tree. An entry holds the path, node, kind and placement; its
// mode is left out. A node that no alive op places has no entry. None whenever the answer would
// take the whole walk to tell (a clash, several placements, a cycle, an orphan, a reserved or
// conflict-like name on the way up), when cutting back cannot be done, or for bytes that do
// not decode: the caller then takes the full way, which reports what it meets.
[[nodiscard]] std::optional<TreeEntries> index_entries_within(ByteView block,
                                                              const std::function<bool(const Hash&)>& within,
                                                              std::span<const NodeId> nodes);

}  // namespace tree
}  // namespace vek
