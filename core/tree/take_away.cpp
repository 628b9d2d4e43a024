// Taking changes' ops away from a tree graph. The tables are sets and maps keyed by op id, so
// what a change added is found and removed whatever came after it; only a node that two creates
// made, or an op id that something stored over, cannot be told apart, and those are refused.
// The cached view is patched node by node where every touched node has one plain placement
// (a directory that moves takes its entries along), else dropped and flattened again on request.
// Tables still in their index bytes are cut as stored: only the touched nodes' part is read
// into small tables, for the checks and the view, and the rest is copied as it lies.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/timings/timings.hpp"
#include "core/tree/stored_tables.hpp"
#include "core/tree/tree_graph.hpp"

namespace vek {

namespace {

using Taken = std::pair<Hash, std::vector<TreeOp>>;

bool has_deleter(const CowMap<OpId, DeleterSet>& deleted, const OpId& op, const Hash& change) {
  auto it = deleted.find(op);
  return it != deleted.end() && std::binary_search(it->second.begin(), it->second.end(), change);
}

void drop_deleter(CowMap<OpId, DeleterSet>& deleted, const OpId& op, const Hash& change) {
  auto it = deleted.find(op);
  if (it == deleted.end()) return;
  auto pos = std::lower_bound(it->second.begin(), it->second.end(), change);
  if (pos != it->second.end() && *pos == change) it->second.erase(pos);
  // Only a deleter makes an entry: a graph built without this one has none.
  if (it->second.empty()) deleted.erase(it);
}

void drop_from(CowMap<NodeId, OpSet>& by_node, const NodeId& node, const OpId& op) {
  auto it = by_node.find(node);
  if (it == by_node.end()) return;
  it->second.remove(op);
  if (it->second.empty()) by_node.erase(it);
}

bool all_within(const CowMap<NodeId, OpSet>& by_node, const NodeId& node, const HashSet<OpId>& own) {
  auto it = by_node.find(node);
  if (it == by_node.end()) return true;
  const auto ops = it->second.ops();
  return std::all_of(ops.begin(), ops.end(), [&](const OpId& op) { return own.contains(op); });
}

// Whether every op of the changes is in the tables as applying it left it.
bool takeable(const TreeTables& t, std::span<const Taken> changes) {
  HashSet<OpId> own_placements, own_modes;
  for (const auto& [change, ops] : changes)
    for (std::uint32_t i = 0; i < ops.size(); ++i) {
      const TreeOp& op = ops[i];
      if (op.tag == TreeOp::Tag::Create || op.tag == TreeOp::Tag::Move) own_placements.insert(OpId{change, i});
      if ((op.tag == TreeOp::Tag::Create && op.kind != NodeKind::Dir) || op.tag == TreeOp::Tag::SetMode)
        own_modes.insert(OpId{change, i});
    }
  for (const auto& [change, ops] : changes)
    for (std::uint32_t i = 0; i < ops.size(); ++i) {
      const TreeOp& op = ops[i];
      const OpId id{change, i};
      const Placement placed{op.name, op.node, op.parent};
      auto placement_is = [&] {
        auto it = t.placements.find(id);
        return it != t.placements.end() && it->second == placed;
      };
      auto mode_is = [&] {
        auto it = t.modes.find(id);
        return it != t.modes.end() && it->second == ModeOp{op.node, op.mode};
      };
      switch (op.tag) {
        case TreeOp::Tag::Create: {
          if (!placement_is() || (op.kind != NodeKind::Dir && !mode_is())) return false;
          auto kind = t.nodes.find(op.node);
          auto intro = t.introducers.find(op.node);
          if (kind == t.nodes.end() || kind->second != op.kind || intro == t.introducers.end() ||
              intro->second != change)
            return false;
          // The node goes with its create: nothing left may name it.
          if (!all_within(t.placements_by_node, op.node, own_placements) ||
              !all_within(t.modes_by_node, op.node, own_modes))
            return false;
          break;
        }
        case TreeOp::Tag::Delete:
          if (!has_deleter(t.deleted_placements, op.old, change)) return false;
          break;
        case TreeOp::Tag::Move:
          if (!has_deleter(t.deleted_placements, op.old, change) || !placement_is()) return false;
          break;
        case TreeOp::Tag::SetMode:
          if (!has_deleter(t.deleted_modes, op.old, change) || !mode_is()) return false;
          break;
      }
    }
  return true;
}

void take_from(TreeTables& t, std::span<const Taken> changes) {
  for (const auto& [change, ops] : changes)
    for (std::uint32_t i = 0; i < ops.size(); ++i) {
      const TreeOp& op = ops[i];
      const OpId id{change, i};
      if (op.tag == TreeOp::Tag::Delete || op.tag == TreeOp::Tag::Move) {
        drop_deleter(t.deleted_placements, op.old, change);
        t.refresh_placement(op.old);
      }
      if (op.tag == TreeOp::Tag::SetMode) {
        drop_deleter(t.deleted_modes, op.old, change);
        t.refresh_mode(op.old);
      }
      if (op.tag == TreeOp::Tag::Create || op.tag == TreeOp::Tag::Move) {
        drop_from(t.alive_placements_by_node, op.node, id);
        drop_from(t.placements_by_node, op.node, id);
        t.placements.erase(id);
      }
      if ((op.tag == TreeOp::Tag::Create && op.kind != NodeKind::Dir) || op.tag == TreeOp::Tag::SetMode) {
        drop_from(t.alive_modes_by_node, op.node, id);
        drop_from(t.modes_by_node, op.node, id);
        t.modes.erase(id);
      }
    }
  // The nodes go last: a change may create a node and move it again.
  for (const auto& [change, ops] : changes)
    for (const TreeOp& op : ops)
      if (op.tag == TreeOp::Tag::Create) {
        t.nodes.erase(op.node);
        t.introducers.erase(op.node);
      }
}

// The nodes whose entries the ops can change: those they name and those of the ops they replace.
std::vector<NodeId> touched_nodes(const TreeTables& t, std::span<const Taken> changes) {
  HashSet<NodeId> seen;
  std::vector<NodeId> out;
  auto add = [&](const NodeId& n) {
    if (seen.insert(n).second) out.push_back(n);
  };
  for (const auto& [change, ops] : changes)
    for (const TreeOp& op : ops) {
      add(op.node);
      if (op.tag == TreeOp::Tag::Delete || op.tag == TreeOp::Tag::Move)
        if (auto p = t.placements.find(op.old); p != t.placements.end()) add(p->second.node);
      if (op.tag == TreeOp::Tag::SetMode)
        if (auto m = t.modes.find(op.old); m != t.modes.end()) add(m->second.node);
    }
  return out;
}

struct OldEntry {
  NodeId node{};
  std::string path;
  NodeKind kind = NodeKind::File;
};

// The entries the touched nodes have in the view, found through their one alive placement; none
// when a node has several, or its entry is not where its placement puts it.
std::optional<std::vector<OldEntry>> entries_before(const TreeGraph& g, const TreeView& view,
                                                    std::span<const NodeId> nodes) {
  std::vector<OldEntry> out;
  for (const NodeId& n : nodes) {
    auto alive = g.placements_of(n);
    if (alive.empty()) continue;
    if (alive.size() > 1) return std::nullopt;
    const auto& [op, pl] = alive.front();
    auto dir = view.directories.find(pl->parent);
    if (dir == view.directories.end()) return std::nullopt;
    std::string path = tree::join(dir->second, pl->name);
    auto it = view.entries->find(path);
    if (it == view.entries->end() || it->second.node != n || it->second.placement != op) return std::nullopt;
    out.push_back(OldEntry{n, std::move(path), it->second.kind});
  }
  return out;
}

// The entries below a directory that moved, moved along with it; false on a clash, or for a
// move under itself (a cycle, which only a full flattening reports).
bool has_below(const TreeEntries& entries, const std::string& path) {
  const std::string prefix = path + "/";
  auto below = entries.lower_bound(prefix);
  return below != entries.end() && below->first.starts_with(prefix);
}

// What is below the old path is the moving directory's own only while nothing else took that path.
bool move_below(TreeView& view, TreeEntries& entries, const std::string& from, const std::string& to) {
  const std::string prefix = from + "/";
  if (to.starts_with(prefix) || entries.contains(from)) return false;
  // Taken out whole and put back under the new path: the nodes themselves move.
  std::vector<TreeEntries::node_type> moved;
  for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.starts_with(prefix);) {
    auto next = std::next(it);
    moved.push_back(entries.extract(it));
    it = next;
  }
  for (TreeEntries::node_type& item : moved) {
    item.key() = tree::join(to, std::string_view(item.key()).substr(prefix.size()));
    if (entries.contains(item.key())) return false;
    const TreeEntry& e = item.mapped();
    if (e.kind == NodeKind::Dir) view.directories.insert_or_assign(e.node, item.key());
    entries.insert(std::move(item));
  }
  return true;
}

// The touched nodes' entries brought in line with the tables as they are now; false when the
// outcome is not sure to be what flattening gives.
bool patch_view(const TreeGraph& g, TreeView& view, std::span<const NodeId> nodes, std::span<const OldEntry> old) {
  if (view.entries.use_count() != 1) view.entries = std::make_shared<TreeEntries>(*view.entries);
  TreeEntries& entries = *view.entries;
  for (const OldEntry& e : old) {
    entries.erase(e.path);
    if (e.kind == NodeKind::Dir) {
      auto d = view.directories.find(e.node);
      if (d != view.directories.end() && d->second == e.path) view.directories.erase(d);
    }
  }
  HashMap<NodeId, std::string> old_dirs;
  for (const OldEntry& e : old)
    if (e.kind == NodeKind::Dir) old_dirs.emplace(e.node, e.path);
  // Placed again, parents before children: each round places the nodes whose parent is known.
  std::vector<std::pair<NodeId, std::pair<OpId, const Placement*>>> waiting;
  for (const NodeId& n : nodes) {
    auto alive = g.placements_of(n);
    if (alive.empty()) continue;
    if (alive.size() > 1 || n.is_zero()) return false;
    if (tree::is_reserved_name(alive.front().second->name)) return false;
    waiting.emplace_back(n, alive.front());
  }
  while (!waiting.empty()) {
    const std::size_t before = waiting.size();
    bool sure = true;
    std::erase_if(waiting, [&](const auto& w) {
      const auto& [n, placed] = w;
      const auto& [op, pl] = placed;
      auto dir = view.directories.find(pl->parent);
      if (dir == view.directories.end()) return false;
      std::string path = tree::join(dir->second, pl->name);
      auto mode = g.mode_of(n);
      // A clash or a mode conflict is a problem only a full flattening reports.
      if (mode.kind == ModeLookup::Kind::Conflicting || entries.contains(path)) {
        sure = false;
        return true;
      }
      const NodeKind kind = g.kind_of(n).value_or(NodeKind::File);
      auto was = kind == NodeKind::Dir ? old_dirs.find(n) : old_dirs.end();
      const bool back = was != old_dirs.end() && was->second == path;
      // A directory finds its path empty below, unless it is back where its entries still are:
      // else entries of different directories could mix.
      if (kind == NodeKind::Dir && !back && has_below(entries, path)) {
        sure = false;
        return true;
      }
      if (kind == NodeKind::Dir) view.directories.insert_or_assign(n, path);
      TreeEntry e{n, kind, mode.mode,
                  mode.kind == ModeLookup::Kind::One ? std::optional<OpId>(mode.op) : std::nullopt, op};
      entries.emplace(path, std::move(e));
      // A directory put back elsewhere takes what is still below its old path with it.
      if (was != old_dirs.end() && !back && !move_below(view, entries, was->second, path)) sure = false;
      return true;
    });
    if (!sure || waiting.size() == before) return false;
  }
  // A directory gone from its path leaves nothing below it, unless it is back at that path.
  for (const OldEntry& e : old) {
    if (e.kind != NodeKind::Dir) continue;
    auto same = entries.find(e.path);
    if (same != entries.end() && same->second.node == e.node && same->second.kind == NodeKind::Dir) continue;
    if (has_below(entries, e.path)) return false;
  }
  return true;
}

// No node the ops touch is a directory: the view's entries the patch changes are then those at
// their own paths alone, and nothing moves below them.
bool files_only(const TreeTables& t, std::span<const NodeId> nodes) {
  return std::all_of(nodes.begin(), nodes.end(), [&t](const NodeId& n) {
    auto kind = t.nodes.find(n);
    return kind != t.nodes.end() && kind->second != NodeKind::Dir;
  });
}

bool files_only(std::span<const OldEntry> old) {
  return std::none_of(old.begin(), old.end(), [](const OldEntry& e) { return e.kind == NodeKind::Dir; });
}

// The entries of `before` that `after` lacks or holds otherwise, and those of `after` that are new or changed.
std::pair<TreeEntries, TreeEntries> entries_changed(const TreeEntries& before, const TreeEntries& after) {
  std::pair<TreeEntries, TreeEntries> out;
  for (const auto& [path, e] : before)
    if (auto it = after.find(path); it == after.end() || !(it->second == e)) out.first.emplace(path, e);
  for (const auto& [path, e] : after)
    if (auto it = before.find(path); it == before.end() || !(it->second == e)) out.second.emplace(path, e);
  return out;
}

// The cut tables and the patched view, held as a state index's sections are.
struct CutIndex {
  Bytes tables;
  Bytes introducers;
  Bytes view;
};

// What taking the changes away erases from the tables, as `take_from` does.
tree::StoredCut cut_of(std::span<const Taken> changes) {
  tree::StoredCut cut;
  for (const auto& [change, ops] : changes)
    for (std::uint32_t i = 0; i < ops.size(); ++i) {
      const TreeOp& op = ops[i];
      const OpId id{change, i};
      if (op.tag == TreeOp::Tag::Delete || op.tag == TreeOp::Tag::Move) cut.placement_deleters[op.old].push_back(change);
      if (op.tag == TreeOp::Tag::SetMode) cut.mode_deleters[op.old].push_back(change);
      if (op.tag == TreeOp::Tag::Create || op.tag == TreeOp::Tag::Move) cut.placements.insert(id);
      if ((op.tag == TreeOp::Tag::Create && op.kind != NodeKind::Dir) || op.tag == TreeOp::Tag::SetMode)
        cut.modes.insert(id);
      if (op.tag == TreeOp::Tag::Create) cut.nodes.insert(op.node);
    }
  return cut;
}

// Tables still in their index bytes, worked on as stored.
struct StoredTakeAway {
  TreeTables part;  // the touched nodes' part of the tables, as they are before
  bool takeable = false;
  tree::StoredTables cut;  // when takeable
};

// None when the bytes cannot be worked on as stored.
std::optional<StoredTakeAway> take_away_stored(ByteView block, std::span<const Taken> changes,
                                               const std::function<void(ByteView)>& let_go) {
  // Every check and every view patch asks about the nodes the ops name and those of the ops
  // they replace, nothing else: their part of the tables answers as the whole would.
  HashSet<NodeId> named;
  HashSet<OpId> old_placements, old_modes;
  for (const auto& [change, ops] : changes)
    for (const TreeOp& op : ops) {
      named.insert(op.node);
      if (op.tag == TreeOp::Tag::Delete || op.tag == TreeOp::Tag::Move) old_placements.insert(op.old);
      if (op.tag == TreeOp::Tag::SetMode) old_modes.insert(op.old);
    }
  auto reading = timings::start("tree: read the touched part");
  auto part = tree::stored_tables_part(block, named, old_placements, old_modes);
  reading.finish();
  if (!part) return std::nullopt;
  StoredTakeAway out{std::move(*part), false, {}};
  if (!takeable(out.part, changes)) return out;
  auto cutting = timings::start("tree: cut the stored tables");
  auto cut = tree::stored_tables_without(block, cut_of(changes), let_go);
  cutting.finish();
  if (!cut) return std::nullopt;
  out.takeable = true;
  out.cut = std::move(*cut);
  return out;
}

}  // namespace

bool TreeGraph::take_away(std::span<const Taken> changes) {
  if (index_ && !tables_.ready()) {
    if (auto stored = take_away_stored(index_->tables_bytes(), changes, index_->let_go)) {
      if (!stored->takeable) return false;
      TreeTables& part = stored->part;
      const std::shared_ptr<const TreeIndexBytes> was = index_;
      const ByteView was_view = stored_view_block();
      const std::vector<NodeId> nodes = touched_nodes(part, changes);
      // Patched as stored when the ops move no directory: only the directories and the entries
      // that bear a name the ops place are decoded, the patch changes nothing else, and the
      // block is written again around what it changed (a view decoded whole costs tens of
      // megabytes on a large tree).
      std::optional<TreeView> view;
      std::optional<TreeEntries> part_before;
      if (!view_.ready() && !was_view.empty() && was->decode_view_part && was->patch_view &&
          files_only(part, nodes)) {
        std::unordered_set<std::string_view> names;
        for (const auto& [op, pl] : part.placements) names.insert(pl.name);
        view = was->decode_view_part(was_view, [&names](std::string_view path, NodeKind kind) {
          const std::size_t slash = path.rfind('/');
          return kind == NodeKind::Dir ||
                 names.contains(slash == std::string_view::npos ? path : path.substr(slash + 1));
        });
        if (view) part_before.emplace(view->entries->begin(), view->entries->end());
      } else {
        view_before_change();
        view = view_.take();
      }
      std::optional<std::vector<OldEntry>> old;
      if (view && view->problems.empty()) {
        const TreeGraph before = TreeGraph::from_tables(part);
        old = entries_before(before, *view, nodes);
      }
      take_from(part, changes);
      const TreeGraph after = TreeGraph::from_tables(std::move(part));
      const bool patched = old && (!part_before || files_only(*old)) && patch_view(after, *view, nodes, *old);
      std::optional<Bytes> view_block;
      auto writing = timings::start("tree: write the patched view");
      if (patched && part_before) {
        auto [gone, added] = entries_changed(*part_before, *view->entries);
        view_block = was->patch_view(was_view, gone, added);
      }
      writing.finish();
      auto bytes = std::make_shared<TreeIndexBytes>();
      if (view_block) {
        auto held = std::make_shared<CutIndex>(
            CutIndex{std::move(stored->cut.tables), std::move(stored->cut.introducers), std::move(*view_block)});
        bytes->owned_tables = held->tables;
        bytes->owned_introducers = held->introducers;
        bytes->owned_view = held->view;
        bytes->owner = std::move(held);
        bytes->decode_view = was->decode_view;
        bytes->decode_view_part = was->decode_view_part;
        bytes->patch_view = was->patch_view;
      } else {
        bytes->tables = std::move(stored->cut.tables);
        bytes->introducers = std::move(stored->cut.introducers);
      }
      index_ = std::move(bytes);
      changed_since_index_ = false;
      introducers_only_.reset();
      if (patched && !part_before) view_.set(std::move(*view));
      return true;
    }
  }
  view_before_change();
  if (!takeable(tables(), changes)) return false;
  std::optional<TreeView> view = view_.take();
  std::vector<NodeId> nodes;
  std::optional<std::vector<OldEntry>> old;
  if (view && view->problems.empty()) {
    nodes = touched_nodes(tables(), changes);
    old = entries_before(*this, *view, nodes);
  }
  take_from(tables_mut(), changes);
  if (old && patch_view(*this, *view, nodes, *old)) view_.set(std::move(*view));
  return true;
}

}  // namespace vek
