// A tree that one large change starts from nothing (a first commit's), made straight into the
// section a state index stores: the tables the ops would fill are written from the ops, sorted,
// and never built, and the view is made as applying the ops one by one keeps it.
#include <algorithm>
#include <memory>
#include <numeric>

#include "core/flat/cursor.hpp"
#include "core/flat/tree_section.hpp"

namespace vek::flat {

namespace {

// The tree holds nothing yet. Its view (built here when it is not: an empty tree's costs
// nothing) is empty: what applying ops one by one starts from when it keeps the view current.
bool starts_empty(const TreeGraph& tree) {
  if (tree.index_bytes() || !tree.tables_decoded()) return false;
  const TreeTables& t = tree.tables();
  if (!(t.nodes.empty() && t.introducers.empty() && t.placements.empty() && t.modes.empty() &&
        t.deleted_placements.empty() && t.deleted_modes.empty()))
    return false;
  const TreeView& v = tree.view();
  return v.problems.empty() && v.entries->empty();
}

// The view applying the ops one by one keeps, when each op adds its entry as it comes: every op
// creates a node of its own (none twice, none the root) under the root or a directory made
// before it, at a path not taken and with no reserved name. None otherwise.
std::optional<TreeView> view_of(const Hash& change, std::span<const TreeOp> ops, const TreeView& empty) {
  TreeView view;
  view.entries = std::make_shared<TreeEntries>();
  view.directories = empty.directories;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const TreeOp& op = ops[i];
    if (op.tag != TreeOp::Tag::Create || op.node.is_zero() || tree::is_reserved_name(op.name)) return std::nullopt;
    auto dir = view.directories.find(op.parent);
    if (dir == view.directories.end()) return std::nullopt;
    std::string path = tree::join(dir->second, op.name);
    const OpId id{change, static_cast<std::uint32_t>(i)};
    TreeEntry e{op.node, op.kind, {}, std::nullopt, id};
    // A directory has no mode op; any other node its one, alive.
    if (op.kind != NodeKind::Dir) {
      e.mode = op.mode;
      e.mode_op = id;
    }
    if (view.entries->contains(path)) return std::nullopt;
    if (op.kind == NodeKind::Dir) view.directories.insert_or_assign(op.node, path);
    view.entries->emplace(std::move(path), e);
  }
  return view;
}

void write_introducers(std::span<const TreeOp> ops, std::span<const std::uint32_t> by_node, const Hash& change,
                       Bytes& out) {
  write_count(out, by_node.size());
  for (const std::uint32_t i : by_node) {
    write_raw(out, ops[i].node.view());
    write_raw(out, change.view());
  }
}

}  // namespace

bool hold_new_tree(TreeGraph& tree, const Hash& change, std::span<const TreeOp> ops) {
  if (ops.empty() || ops.size() > 0xffffffffu || !starts_empty(tree)) return false;
  // Each node once: else the ops would not each add their entry.
  std::vector<std::uint32_t> by_node(ops.size());
  std::iota(by_node.begin(), by_node.end(), 0u);
  std::sort(by_node.begin(), by_node.end(),
            [&](std::uint32_t a, std::uint32_t b) { return ops[a].node < ops[b].node; });
  for (std::size_t k = 1; k < by_node.size(); ++k)
    if (!(ops[by_node[k - 1]].node < ops[by_node[k]].node)) return false;
  auto view = view_of(change, ops, tree.view());
  if (!view) return false;

  // The blocks as the tables would be written: nodes and introducers by node, placements and
  // mode ops by op id (for one change, op order), no deleters.
  std::size_t names = 0;
  for (const TreeOp& op : ops) names += op.name.size();
  auto section = std::make_shared<Bytes>();
  section->reserve(ops.size() * (17 + 2 * 48 + 36 + 32 + 4 + 36 + 17) + names + 64 +
                   view_block_size_hint(view->entries->size()));
  Bytes& out = *section;
  std::size_t at = begin_block(out);
  write_count(out, by_node.size());
  for (const std::uint32_t i : by_node) {
    write_raw(out, ops[i].node.view());
    write_u8(out, static_cast<std::uint8_t>(ops[i].kind));
  }
  write_introducers(ops, by_node, change, out);
  write_count(out, ops.size());
  for (std::uint32_t i = 0; i < ops.size(); ++i) {
    write_op(out, OpId{change, i});
    write_raw(out, ops[i].node.view());
    write_raw(out, ops[i].parent.view());
    write_text(out, ops[i].name);
  }
  std::size_t modes = 0;
  for (const TreeOp& op : ops) modes += op.kind != NodeKind::Dir;
  write_count(out, modes);
  for (std::uint32_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == NodeKind::Dir) continue;
    write_op(out, OpId{change, i});
    write_raw(out, ops[i].node.view());
    write_u8(out, ops[i].mode.bits());
  }
  write_count(out, 0);  // deleted placements
  write_count(out, 0);  // deleted modes
  end_block(out, at);
  at = begin_block(out);
  write_introducers(ops, by_node, change, out);
  end_block(out, at);
  // The sort is done with before the view's block is written.
  std::vector<std::uint32_t>().swap(by_node);
  write_view_block(*view, out);

  // The view is in the section now: its map and paths go before the change's file records are
  // made, and it is decoded from the block when first asked for (what a load of the state does).
  view.reset();
  auto held = read_tree_section(*section, section);
  if (!held) return false;
  tree = std::move(*held);
  return true;
}

}  // namespace vek::flat
