// Applying one tree op: the tables grow, and the cached view is patched when that is simple
// and sure, else dropped and rebuilt on the next request.
#include "core/tree/tree_graph.hpp"

namespace vek {

namespace {

// Gives the view a private entries map before it is changed: holders of earlier handles keep
// the tree as it was.
TreeEntries& own_entries(TreeView& view) {
  if (view.entries.use_count() != 1) view.entries = std::make_shared<TreeEntries>(*view.entries);
  return *view.entries;
}

std::optional<std::string> path_under(const TreeView& view, const Placement& p) {
  auto dir = view.directories.find(p.parent);
  if (dir == view.directories.end()) return std::nullopt;
  return tree::join(dir->second, p.name);
}

bool add_step(const TreeGraph& g, TreeView& view, const NodeId& n, const OpId& p) {
  if (!g.placement_alive(p)) return true;
  auto alive = g.placements_of(n);
  if (alive.size() != 1) return false;
  auto pl = g.placement(p);
  if (!pl) return false;
  // A reserved name is a problem only a full flattening reports.
  if (tree::is_reserved_name(pl->second->name)) return false;
  auto path = path_under(view, *pl->second);
  if (!path) return false;
  auto mode = g.mode_of(n);
  if (mode.kind == ModeLookup::Kind::Conflicting) return false;
  NodeKind kind = g.kind_of(n).value_or(NodeKind::File);
  if (n.is_zero() || view.entries->contains(*path)) return false;
  if (kind == NodeKind::Dir) view.directories.insert_or_assign(n, *path);
  TreeEntry e{n, kind, mode.mode,
              mode.kind == ModeLookup::Kind::One ? std::optional<OpId>(mode.op) : std::nullopt, p};
  own_entries(view).emplace(*path, std::move(e));
  return true;
}

// For a move, `moved_to` is the node's new placement, alive by now: the old one is removed when
// that is the node's only alive placement, as if the node had none (the add step follows).
bool remove_step(const TreeGraph& g, TreeView& view, const NodeId& n, const OpId& p,
                 const OpId* moved_to = nullptr) {
  auto alive = g.placements_of(n);
  if (moved_to != nullptr ? !(alive.size() == 1 && alive.front().first == *moved_to) : !alive.empty()) return false;
  auto pl = g.placement(p);
  if (!pl) return false;
  auto path = path_under(view, *pl->second);
  if (!path) return false;
  auto it = view.entries->find(*path);
  if (it == view.entries->end() || it->second.node != n || it->second.placement != p) return false;
  if (it->second.kind == NodeKind::Dir) {
    std::string prefix = *path + "/";
    auto below = view.entries->lower_bound(prefix);
    if (below != view.entries->end() && below->first.starts_with(prefix)) return false;
    view.directories.erase(n);
  }
  own_entries(view).erase(*path);
  return true;
}

bool mode_step(const TreeGraph& g, TreeView& view, const NodeId& n) {
  auto alive = g.placements_of(n);
  if (alive.empty()) return true;
  if (alive.size() > 1) return false;
  const auto& [p, pl] = alive.front();
  if (view.directories.empty()) return false;
  auto path = path_under(view, *pl);
  if (!path) return false;
  auto mode = g.mode_of(n);
  if (mode.kind == ModeLookup::Kind::Conflicting) return false;
  auto it = view.entries->find(*path);
  if (it == view.entries->end() || it->second.node != n || it->second.placement != p) return false;
  auto& entry = own_entries(view).at(*path);
  entry.mode = mode.mode;
  entry.mode_op = mode.kind == ModeLookup::Kind::One ? std::optional<OpId>(mode.op) : std::nullopt;
  return true;
}

// A node is created once in any sound history. Should two changes create the same node, the
// greater (introducer, kind) wins, so that the outcome does not depend on which came first.
void set_node(TreeTables& t, const NodeId& node, NodeKind kind, const Hash& change) {
  auto k = t.nodes.find(node);
  if (k != t.nodes.end()) {
    auto intro = t.introducers.find(node);
    if (intro != t.introducers.end() &&
        std::pair(intro->second, static_cast<int>(k->second)) > std::pair(change, static_cast<int>(kind)))
      return;
  }
  t.nodes.insert_or_assign(node, kind);
  t.introducers.insert_or_assign(node, change);
}

std::optional<NodeId> mode_op_node(const TreeTables& t, const OpId& op) {
  auto it = t.modes.find(op);
  if (it == t.modes.end()) return std::nullopt;
  return it->second.node;
}

}  // namespace

void TreeGraph::apply_op(const Hash& change, std::uint32_t index, const TreeOp& op) {
  view_before_change();
  std::optional<TreeView> view = view_.take();
  TreeTables& t = tables_mut();
  const OpId id{change, index};
  bool was_alive = true;

  switch (op.tag) {
    case TreeOp::Tag::Create:
      set_node(t, op.node, op.kind, change);
      t.store_placement(id, Placement{op.name, op.node, op.parent});
      t.refresh_placement(id);
      if (op.kind != NodeKind::Dir) {
        t.store_mode(id, ModeOp{op.node, op.mode});
        t.refresh_mode(id);
      }
      break;
    case TreeOp::Tag::Delete:
      was_alive = t.placement_alive(op.old);
      t.add_placement_deleter(op.old, change);
      t.refresh_placement(op.old);
      break;
    case TreeOp::Tag::Move:
      was_alive = t.placement_alive(op.old);
      t.add_placement_deleter(op.old, change);
      t.refresh_placement(op.old);
      t.store_placement(id, Placement{op.name, op.node, op.parent});
      t.refresh_placement(id);
      break;
    case TreeOp::Tag::SetMode:
      was_alive = t.mode_alive(op.old);
      t.add_mode_deleter(op.old, change);
      t.refresh_mode(op.old);
      t.store_mode(id, ModeOp{op.node, op.mode});
      t.refresh_mode(id);
      break;
  }

  if (!view || !view->problems.empty()) return;
  bool ok = true;
  switch (op.tag) {
    case TreeOp::Tag::Create: ok = add_step(*this, *view, op.node, id); break;
    case TreeOp::Tag::Delete: ok = !was_alive || remove_step(*this, *view, op.node, op.old); break;
    case TreeOp::Tag::Move:
      ok = (!was_alive || remove_step(*this, *view, op.node, op.old, &id)) && add_step(*this, *view, op.node, id);
      break;
    case TreeOp::Tag::SetMode: {
      // The replaced mode op may belong to another node than the op names (a crafted change);
      // that node's entry would go stale, so the view is rebuilt instead.
      auto old = mode_op_node(t, op.old);
      ok = (!old || *old == op.node) && mode_step(*this, *view, op.node);
      break;
    }
  }
  if (ok) view_.set(std::move(*view));
}

}  // namespace vek
