#pragma once
// The tree section of a state index: the tree graph's tables (decoded on first use), a copy of
// the introducers, and the flattened tree ready to use when it has no problems.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/objects/schema.hpp"
#include "core/tree/tree_graph.hpp"
#include "core/util/bytes.hpp"
#include "core/util/vouch.hpp"

namespace vek::flat {

void write_tree_section(const TreeGraph& tree, Bytes& out);
// Only the last of its blocks, the flattened tree (with its length).
void write_view_block(const TreeGraph& tree, Bytes& out);
void write_view_block(const TreeView& view, Bytes& out);
// About the bytes that block takes for a view of so many entries.
std::size_t view_block_size_hint(std::size_t entries);
// With `owner` (the buffer that holds `section`), the tables are kept as views into it.
// `passed` is told of each stretch of the flattened tree decoded (some megabytes at a time),
// which the reader needs no longer unless the state is written again.
[[nodiscard]] objects::ObjResult<TreeGraph> read_tree_section(
    ByteView section, const std::shared_ptr<const void>& owner = nullptr,
    const std::function<void(ByteView)>& passed = {});

// Holds a tree grown by a large change as the section a state index stores, its view kept as
// built (built first when it is not): its tables, most of its room, go until an op or a query
// needs them, and the state's index is written with the section as it lies. False, the tree
// left as it was, when its view has problems or it already is such a section.
bool hold_as_section(TreeGraph& tree);

// The same for a tree that holds nothing yet and grows by the ops of one
// change, each creating a node of its own that its view takes as it comes (a first commit's):
// the section is written from the ops and the view made beside it, without the tables the ops
// would fill; the view is then held in the section alone, decoded when first asked for. False,
// the tree left as it was, for any other tree or ops: they are then applied one by one. The
// section and view are those applying the ops and `hold_as_section` give.
bool hold_new_tree(TreeGraph& tree, const Hash& change, std::span<const TreeOp> ops);

// One entry of the flattened tree a state index stores.
struct StoredViewEntry {
  NodeId node;
  NodeKind kind = NodeKind::File;
  Mode mode;
};
// The entry of `path` in the flattened tree stored in the tree section of a state index body
// whose change records end at `at`, read in place: nothing is decoded but that entry, found by a
// search of the entry starts the view block ends with (a walk of the entries when it has none,
// as one written before them). None when
// the index stores no view (a tree with problems), the path has no entry, or the bytes do not
// decode (the caller then loads the state, which reports them). Every stretch read is offered to
// `vouch` first (none when one is refused).
[[nodiscard]] std::optional<StoredViewEntry> find_stored_view_entry(ByteView bytes, std::size_t at,
                                                                    std::string_view path,
                                                                    const util::Vouch& vouch = {});

// The entries of `nodes` in the flattened tree stored in the same tree section, each as the
// decoded view holds it, found in one walk of the entries that decodes nothing else (a large
// tree's view is tens of thousands of entries, and a change names a few of its files), and the
// directories above them, by path. A node without an entry is left out. None when the index
// stores no view, a node has two entries, or the bytes do not read as the decoder takes them. `passed` is told of the stretches of the block read (a mebibyte or more at
// a time), whose pages need not stay resident.
struct StoredViewNodes {
  TreeEntries entries;
  std::map<std::string, NodeId, std::less<>> dirs;
};
// With `vouch`, every stretch the result comes from is offered to it (the entries found, those of
// the directories above them, and where the block's list of starts puts each), or the whole
// block when it lists no starts; none when one is refused.
[[nodiscard]] std::optional<StoredViewNodes> find_stored_view_nodes(ByteView bytes, std::size_t at,
                                                                    std::span<const NodeId> nodes,
                                                                    const std::function<void(ByteView)>& passed = {},
                                                                    const util::Vouch& vouch = {});

// The view a stored flattened tree (a view block, TreeGraph::stored_view_block) decodes into;
// none when it holds no problem-free view or does not decode. `passed` is told of the stretches
// of the block the decode is done with.
[[nodiscard]] std::optional<TreeView> decode_view_block(ByteView block,
                                                        const std::function<void(ByteView)>& passed = {});

// Only the entries of a view block `keep` takes (a path and its kind), each decoded as the whole
// view decodes it; the directories are those of the entries kept. `passed` as for the whole.
[[nodiscard]] std::optional<TreeView> decode_view_part(ByteView block, const tree::EntryFilter& keep,
                                                       const std::function<void(ByteView)>& passed = {});

// The view block with the entries of `gone` left out and those of `added` put in, in path order;
// every other entry is copied as it lies, so the block is the one the patched view encodes to.
// None when the block holds no problem-free view, does not read, lacks an entry of `gone` or
// already holds a path of `added`. `passed` is told of the stretches of the block copied so far,
// a few megabytes at a time.
[[nodiscard]] std::optional<Bytes> patched_view_block(ByteView block, const TreeEntries& gone,
                                                      const TreeEntries& added,
                                                      const std::function<void(ByteView)>& passed = {});

// One entry of a stored flattened tree, its path read in place.
struct StoredViewItem {
  std::string_view path;
  StoredViewEntry entry;
};
// Every entry of a view block in path order, read in place (the paths point into the block):
// the same entries the decoded view holds, without a map node or a path copy per entry. None
// when the block holds no problem-free view or does not read as the decoder would take it.
[[nodiscard]] std::optional<std::vector<StoredViewItem>> stored_view_items(ByteView block);
// The same entries handed to `each` one at a time, none of them kept; false when the block does
// not read so (`each` may have been given the entries before the fault).
[[nodiscard]] bool each_stored_view_item(ByteView block, const std::function<void(const StoredViewItem&)>& each);

}  // namespace vek::flat
