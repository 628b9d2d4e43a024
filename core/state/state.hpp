#pragma once
// A state: what a set of changes forms. The change map, the tree graph, the file graph of every
// text file and the replace records of contents stored whole. Copies share change records and
// graphs by handle; whoever changes a shared graph copies it first.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/graph/file_graph.hpp"
#include "core/graph/order.hpp"
#include "core/tree/tree_maps.hpp"
#include "core/tree/cow_map.hpp"
#include "core/state/change_meta.hpp"
#include "core/state/deferred.hpp"
#include "core/tree/tree_graph.hpp"

namespace vek {

using AncestorSet = HashSet<Hash>;
using NodeSet = std::unordered_set<NodeId>;

// Defined in core/state/materialize.hpp.
struct MaterializedFile;
struct MaterializedState;
struct FileDiffBase;
// Defined in core/state/blob_source.hpp.
class BlobSource;

// One file graph's canonical encoding, as checkpoint payloads and graph blobs hold it.
using EncodedGraph = std::pair<NodeId, Bytes>;

// A dependency the state lacks and the change that names it.
struct MissingDependency {
  Hash dependency{};
  Hash change{};
  bool operator==(const MissingDependency&) const = default;
};

class State : public AncestryOracle {
 public:
  // Copies of a state share these maps shard by shard (see cow_map.hpp).
  using ChangeMap = CowMap<Hash, std::shared_ptr<const ChangeMeta>>;
  using GraphMap = CowMap<NodeId, std::shared_ptr<FileGraph>>;
  using ReplaceMap = CowMap<NodeId, std::vector<ReplaceRecord>>;
  using DeferredMap = vek::DeferredMap;

  ChangeMap changes;
  GraphMap graphs;
  ReplaceMap replaces;
  TreeGraph tree;
  // Present exactly when the state was loaded for history only.
  std::optional<DeferredMap> deferred;
  // What each graph a history-only state built from its record was built from, and the changes
  // applied to it since, so that its graph key stays known. An entry describes exactly the graph
  // object it names; a graph replaced any other way has no key.
  struct BuiltBasis {
    std::shared_ptr<const DeferredGraph> record;
    std::vector<Hash> applied;
    const FileGraph* graph = nullptr;
  };
  CowMap<NodeId, BuiltBasis> built;

  // An empty history-only state (the start of history loads).
  static State new_history_only();
  // An empty full state (the start of full rebuilds and checkpoint decoding).
  static State new_full();

  State();  // the same as new_full
  State(State&&) noexcept;
  State& operator=(State&&) noexcept;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() override;
  // An independent copy: shared records and graphs, copied replace records, an empty cache.
  State clone() const;

  bool history_only() const { return deferred.has_value(); }

  // Adding changes. The hash is the change's object id.
  [[nodiscard]] std::expected<Hash, MissingDependency> add_change(const Change& change);
  [[nodiscard]] std::expected<Hash, MissingDependency> add_change_hashed(const Hash& hash, const Change& change);
  // Without any dependency check: for callers that apply changes in an order they know.
  Hash apply_inline(const Change& change);
  // The one place a state grows. `text_refs` describe inserts read without their texts;
  // `tree_grown` is told once the change's tree ops are in and before its edits are: a caller
  // may hold a large tree in a smaller form before the file records take their room.
  // `grow_tree`, asked first, may put the ops in itself, straight into such a form (true), and
  // `tree_grown` is then not told; else they are applied one by one. The change's tree ops are
  // not read again once `grow_tree` put them in.
  // `refs_for` says how `text_refs` line up with the inserts: one for each unread insert in
  // turn, or one for every insert in edit order (the others pass theirs over), as a stored
  // change's writer notes them, so that a caller holding those need not copy the unread ones.
  enum class RefsFor : std::uint8_t { UnreadInserts, EveryInsert };
  void apply_change(const Hash& hash, const Change& change, std::span<const TextRef> text_refs = {},
                    const std::function<void(TreeGraph&)>& tree_grown = {},
                    const std::function<bool(TreeGraph&)>& grow_tree = {},
                    RefsFor refs_for = RefsFor::UnreadInserts);
  // Chooses per edit which reading a history-only state needs.
  void apply(const Hash& hash, const Change& with_texts, const Change& without_texts,
             std::span<const TextRef> text_refs);

  // Questions about the change map.
  std::vector<Hash> heads() const;
  std::vector<Hash> heads_of(std::span<const Hash> hashes) const;
  std::shared_ptr<const AncestorSet> ancestors(const Hash& hash) const;
  bool descends_from(const Hash& a, const Hash& b) const override;
  bool contains_change(const Hash& hash) const { return changes.contains(hash); }
  const ChangeMeta* change(const Hash& hash) const;
  std::optional<MissingDependency> missing_dependency() const;
  std::string change_label(const Hash& hash) const;

  // The loaded graph of a text file; stops the program for a graph a history-only state holds
  // unbuilt.
  const FileGraph* file_graph(const NodeId& node) const;

  // The flattened tree: its problems and a handle to the shared path-sorted entries.
  std::pair<std::vector<TreeProblem>, std::shared_ptr<const TreeEntries>> tree_entries() const;

  // Which whole contents of a node are current.
  std::vector<std::pair<Hash, Hash>> current_replacements(const NodeId& node) const;
  std::vector<Hash> binary_versions(const NodeId& node) const;
  std::vector<Hash> replaced_versions(const NodeId& node, std::span<const Hash> contents) const;

  // The state's files as a working copy would hold them (core/state/materialize.hpp).
  MaterializedFile materialize_file(const TreeEntry& entry) const;
  // Stops the program for a history-only state that still holds unbuilt graphs.
  MaterializedState materialize() const;
  // Plain text files whose node is in `skip` are left unrendered (empty, listed as such).
  MaterializedState materialize_except(const NodeSet& skip) const;
  // The same by position: one mark per tree entry in path order, a plain text file with a
  // non-zero mark is left unrendered. Nothing is hashed, for the snapshot of a large tree.
  MaterializedState materialize_skipping(std::span<const char> skip) const;
  std::optional<std::pair<std::string, MaterializedFile>> materialize_path(std::string_view path) const;
  // A rendered state has conflicts: a tree problem, a file with a conflict section, or one with
  // two or more alive versions (MaterializedFile::is_conflicted).
  static bool has_conflicts(const MaterializedState& rendered);
  // The rendered bytes of a text file and whether they hold a conflict.
  std::pair<Bytes, bool> render_text(const NodeId& node) const;
  std::vector<std::pair<AtomId, Bytes>> file_lines_with_vertices(const NodeId& node) const;
  FileDiffBase file_diff_base(const NodeId& node) const;

  // ---- history-only states (core/state/graph_key.cpp, core/state/load_graphs.cpp)
  // None for a full state; otherwise a digest of the graph's base and the changes applied
  // since, which differs whenever the graph can differ. A graph the state built from its record
  // keeps the record's key, grown by the changes applied to it since; any other loaded graph
  // has none.
  std::optional<Hash> graph_key(const NodeId& node) const;
  // Build the graphs of the listed nodes that are still deferred. A failure leaves the state
  // as it was.
  [[nodiscard]] objects::ObjResult<void> load_graphs_of(std::span<const NodeId> nodes, BlobSource& source);
  // Build every deferred graph; the state becomes full.
  [[nodiscard]] objects::ObjResult<void> load_graphs(BlobSource& source);
  // Takes back a graph built from its record with nothing applied since: the record stands for
  // it again, as before the build, and the graph's memory goes once no one else holds it. False
  // (the state unchanged) for any other graph.
  bool let_go_of_graph(const NodeId& node);
  // The graphs of the listed nodes, in list order, without changing the state.
  [[nodiscard]] objects::ObjResult<std::vector<std::pair<NodeId, FileGraph>>> read_graphs_of(
      std::span<const NodeId> nodes, BlobSource& source) const;

  // ---- checkpoint payloads (core/state/checkpoint.cpp)
  Bytes encode_checkpoint_v1() const;
  // Every loaded graph's encoding, ascending by node.
  std::vector<EncodedGraph> graph_blobs() const;
  Bytes encode_checkpoint_v2(std::span<const EncodedGraph> graphs) const;
  // The same with the file entries already made, ascending by node: a writer that builds and
  // stores the graphs a few at a time hands over only what the payload itself holds.
  Bytes encode_checkpoint_v2_entries(std::span<const cbor::Value> entries) const;
  [[nodiscard]] static objects::ObjResult<State> load_checkpoint(ByteView payload, BlobSource& source);
  [[nodiscard]] static objects::ObjResult<State> load_checkpoint_inline(ByteView payload);
  [[nodiscard]] static objects::ObjResult<State> load_checkpoint_for_history(ByteView payload);

 private:
  struct AncestorCache;
  void clear_ancestors();
  FileGraph& own_graph(const NodeId& node);

  std::unique_ptr<AncestorCache> cache_;
};

namespace state {

// The latest of the given changes the state holds, by (wall, logical, hash).
std::optional<Hash> latest_change(const State& state, std::span<const Hash> hashes);
// The graph key of a deferred record (cached in the record).
const Hash& record_key(const NodeId& node, const DeferredGraph& record);
Hash compute_graph_key(const NodeId& node, const DeferredGraph& record);
// The key of the graph made of the record's base and its first `count` pending edits: what a
// graph built that far was kept under. The record must be decoded.
Hash prefix_graph_key(const NodeId& node, const DeferredGraph& record, std::size_t count);
// The key of the record's whole graph with the `applied` changes added to it.
Hash grown_graph_key(const NodeId& node, const DeferredGraph& record, std::span<const Hash> applied);

// Checkpoint payload file entries [node, graph]: graphs of 2048 bytes or more named by their
// blob hash, smaller ones inline.
inline constexpr std::size_t kInlineGraphLimit = 2048;
std::vector<cbor::Value> checkpoint_file_entries(std::span<const EncodedGraph> graphs);
// The file entry of a deferred record that nothing was applied to since it was read from a
// version 2 payload: its graph blob's hash or its inline value as they stand, which is what
// encoding the built graph again gives. None when the graph has to be built.
std::optional<cbor::Value> unchanged_file_entry(const NodeId& node, const DeferredGraph& record);
// The graph blobs a payload of any version names, in entry order.
[[nodiscard]] objects::ObjResult<std::vector<Hash>> checkpoint_graph_blobs(ByteView payload);
// Replace records in the order indexes and payloads store them: by change, old, then new.
std::vector<ReplaceRecord> canonical_records(const std::vector<ReplaceRecord>& records);

// Every dependency named by a change of the state.
AncestorSet collect_all_dependencies(const State& state);
// The direct dependencies of the given changes the state holds.
std::vector<Hash> collect_dependencies(const State& state, std::span<const Hash> hashes);

}  // namespace state
}  // namespace vek
