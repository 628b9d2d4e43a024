// How one change enters a state: its record, its tree ops, and its edits, which go to loaded
// graphs, to deferred records of unbuilt graphs, or to the replace records.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/diff/remap.hpp"
#include "core/error/unreachable.hpp"
#include "core/state/state.hpp"

namespace vek {

namespace {

// A node's line edits of one change, with the text references of its unread inserts: stretches
// of lists the whole change's groups share.
struct NodeGroup {
  NodeId node{};
  std::span<const Edit* const> edits;
  std::span<const TextRef* const> refs;
};

bool unread_insert(const Edit& e) { return e.tag == Edit::Tag::Insert && e.lines.len() == 0; }

// The change's line edits grouped by node, the nodes in the order of their first edit, each
// group's edits in edit order. One list of edits and one of references serve every group (a
// first commit has a group per file: lists of their own cost each a few allocations).
struct NodeGroups {
  std::vector<const Edit*> edits;
  std::vector<const TextRef*> refs;
  struct Stretch {
    NodeId node{};
    std::uint32_t edits_at = 0, edits_end = 0, refs_at = 0, refs_end = 0;
  };
  std::vector<Stretch> groups;      // by node
  std::vector<std::uint32_t> order;  // the groups in the order of their first edit

  NodeGroup at(std::size_t i) const {
    const Stretch& g = groups[order[i]];
    return {g.node, std::span<const Edit* const>(edits).subspan(g.edits_at, g.edits_end - g.edits_at),
            std::span<const TextRef* const>(refs).subspan(g.refs_at, g.refs_end - g.refs_at)};
  }
};

// `ref_of` has, for each edit, the reference its group takes for it (none for most edits).
NodeGroups group_by_node(const std::vector<Edit>& all, std::span<const std::uint32_t> line_edits,
                         std::span<const TextRef* const> ref_of) {
  // By node, then edit order: each node's edits form one run.
  std::vector<std::uint32_t> by_node(line_edits.begin(), line_edits.end());
  std::sort(by_node.begin(), by_node.end(), [&](std::uint32_t a, std::uint32_t b) {
    const NodeId& x = all[a].node;
    const NodeId& y = all[b].node;
    return x < y || (!(y < x) && a < b);
  });
  NodeGroups out;
  out.edits.reserve(by_node.size());
  std::vector<std::uint32_t> first;  // each run's first edit
  first.reserve(by_node.size());
  out.groups.reserve(by_node.size());
  for (std::size_t i = 0; i < by_node.size(); ++i) {
    const Edit& e = all[by_node[i]];
    if (i == 0 || all[by_node[i - 1]].node != e.node) {
      if (!out.groups.empty()) {
        out.groups.back().edits_end = static_cast<std::uint32_t>(out.edits.size());
        out.groups.back().refs_end = static_cast<std::uint32_t>(out.refs.size());
      }
      out.groups.push_back({e.node, static_cast<std::uint32_t>(out.edits.size()), 0,
                            static_cast<std::uint32_t>(out.refs.size()), 0});
      first.push_back(by_node[i]);
    }
    out.edits.push_back(&e);
    if (const TextRef* r = ref_of[by_node[i]]) out.refs.push_back(r);
  }
  if (!out.groups.empty()) {
    out.groups.back().edits_end = static_cast<std::uint32_t>(out.edits.size());
    out.groups.back().refs_end = static_cast<std::uint32_t>(out.refs.size());
  }
  out.order.resize(out.groups.size());
  for (std::uint32_t i = 0; i < out.order.size(); ++i) out.order[i] = i;
  std::sort(out.order.begin(), out.order.end(), [&](std::uint32_t a, std::uint32_t b) { return first[a] < first[b]; });
  return out;
}

// A record of the node's edits alone can be held as stored bytes: every insert is unread and
// has its text reference.
bool packable(const NodeGroup& g) {
  std::size_t inserts = 0;
  for (const Edit* e : g.edits) {
    if (e->tag != Edit::Tag::Insert) continue;
    if (!unread_insert(*e)) return false;
    ++inserts;
  }
  return inserts == g.refs.size();
}

// Appends the change's edits of the node to its deferred record, made when it has none.
void defer(State::DeferredMap& deferred, const NodeId& node, const Hash& hash, const NodeGroup& g) {
  auto& slot = deferred[node];
  if (slot) state::decode_stored(*slot);
  if (!slot)
    slot = std::make_shared<DeferredGraph>();
  else if (slot.use_count() > 1)
    slot = std::make_shared<DeferredGraph>(*slot);
  PendingEdits pending{hash, {}};
  pending.edits.reserve(g.edits.size());
  for (const Edit* e : g.edits) {
    pending.edits.push_back(*e);
    pending.edits.back().stored_text.reset();  // as a change read without its texts holds it
  }
  slot->pending.push_back(std::move(pending));
  for (const TextRef* r : g.refs) slot->text_refs.push_back(*r);
  slot->key.reset();
  slot->stored = {};
  slot->stored_owner.reset();
}

}  // namespace

FileGraph& State::own_graph(const NodeId& node) {
  auto& slot = graphs[node];
  if (!slot)
    slot = std::make_shared<FileGraph>();
  else if (slot.use_count() > 1)
    slot = std::make_shared<FileGraph>(*slot);  // another state shares it: copy before writing
  return *slot;
}

std::expected<Hash, MissingDependency> State::add_change_hashed(const Hash& hash, const Change& change) {
  if (changes.contains(hash)) return hash;
  for (const auto& d : change.deps)
    if (!changes.contains(d)) return std::unexpected(MissingDependency{d, hash});
  apply_change(hash, change);
  return hash;
}

void State::apply_change(const Hash& hash, const Change& change, std::span<const TextRef> text_refs,
                         const std::function<void(TreeGraph&)>& tree_grown,
                         const std::function<bool(TreeGraph&)>& grow_tree, RefsFor refs_for) {
  if (changes.contains(hash)) return;
  auto meta = std::make_shared<const ChangeMeta>(ChangeMeta::of(change));

  if (!grow_tree || !grow_tree(tree)) {
    for (std::size_t i = 0; i < change.tree_ops.size(); ++i)
      tree.apply_op(hash, static_cast<std::uint32_t>(i), diff::resolve_self(change.tree_ops[i], hash));
    if (tree_grown) tree_grown(tree);
  }

  // Line edits grouped by node, in edit order; nodes are independent of each other, and
  // within a node the atoms of the change's inserts are numbered from 0 in edit order.
  NodeGroups groups;
  {
    std::vector<std::uint32_t> line_edits;
    line_edits.reserve(change.edits.size());
    std::vector<const TextRef*> ref_of(change.edits.size(), nullptr);
    std::size_t next_ref = 0, insert_at = 0;
    const bool every_insert = refs_for == RefsFor::EveryInsert;
    for (std::size_t i = 0; i < change.edits.size(); ++i) {
      const Edit& e = change.edits[i];
      // The reference this insert would take when there is one for every insert.
      const std::size_t own_ref = insert_at;
      if (e.tag == Edit::Tag::Insert) ++insert_at;
      if (e.tag == Edit::Tag::Replace) {
        replaces[e.node].push_back(ReplaceRecord{e.old_content, hash, e.new_content});
        continue;
      }
      line_edits.push_back(static_cast<std::uint32_t>(i));
      // An insert whose text went to the store ahead of its change names it itself.
      if (e.stored_text) ref_of[i] = &*e.stored_text;
      else if (unread_insert(e)) {
        const std::size_t at = every_insert ? own_ref : next_ref++;
        if (at < text_refs.size()) ref_of[i] = &text_refs[at];
      }
    }
    groups = group_by_node(change.edits, line_edits, ref_of);
  }

  if (!deferred) {
    if (!text_refs.empty()) VEK_UNREACHABLE("a change read without its text applied to a full state");
    for (std::size_t i = 0; i < groups.groups.size(); ++i) {
      const NodeGroup g = groups.at(i);
      if (!g.refs.empty()) VEK_UNREACHABLE("a change without its text applied to a full state");
      own_graph(g.node).apply_edits(hash, g.edits);
    }
  } else {
    // The nodes without a record that a large change starts go to one stored table, when the
    // map holds none yet (a first commit's, or a load's first change).
    const bool pack = groups.groups.size() >= state::kPackedRecordsFrom && !deferred->stored();
    std::vector<NewRecord> fresh;
    if (pack) fresh.reserve(groups.groups.size());
    for (std::size_t i = 0; i < groups.groups.size(); ++i) {
      const NodeGroup g = groups.at(i);
      const NodeId& node = g.node;
      if (auto found = graphs.find(node); found != graphs.end()) {
        if (!g.refs.empty()) VEK_UNREACHABLE("a change read without its text applied to a built graph");
        const FileGraph* before = found->second.get();
        own_graph(node).apply_edits(hash, g.edits);
        // The key follows the graph only while the basis still describes it.
        if (auto b = built.find(node); b != built.end()) {
          if (b->second.graph == before) {
            b->second.applied.push_back(hash);
            b->second.graph = graphs.at(node).get();
          } else {
            built.erase(b);
          }
        }
        continue;
      }
      if (pack && packable(g) && !deferred->contains(node)) {
        fresh.push_back(NewRecord{node, g.edits, g.refs});
        continue;
      }
      defer(*deferred, node, hash, g);
    }
    auto defer_fresh = [&] {
      for (const NewRecord& r : fresh) defer(*deferred, r.node, hash, NodeGroup{r.node, r.edits, r.refs});
    };
    if (fresh.size() < state::kPackedRecordsFrom) {
      defer_fresh();
    } else {
      std::sort(fresh.begin(), fresh.end(), [](const NewRecord& a, const NewRecord& b) { return a.node < b.node; });
      if (auto table = state::pack_new_records(hash, fresh)) {
        deferred->adopt_stored(std::move(table));
      } else {
        defer_fresh();
      }
    }
  }

  changes.emplace(hash, std::move(meta));
  clear_ancestors();
}

void State::apply(const Hash& hash, const Change& with_texts, const Change& without_texts,
                  std::span<const TextRef> text_refs) {
  if (!deferred || changes.contains(hash)) {
    apply_change(hash, with_texts);
    return;
  }
  Change kept = with_texts;
  kept.edits.clear();
  std::vector<TextRef> kept_refs;
  std::size_t next_ref = 0;
  const std::size_t n = std::min(with_texts.edits.size(), without_texts.edits.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Edit& full = with_texts.edits[i];
    const Edit& bare = without_texts.edits[i];
    std::optional<TextRef> ref;
    if (unread_insert(bare) && next_ref < text_refs.size()) ref = text_refs[next_ref++];
    if (graphs.contains(full.node)) {
      kept.edits.push_back(full);
    } else {
      kept.edits.push_back(bare);
      if (ref) kept_refs.push_back(*ref);
    }
  }
  apply_change(hash, kept, kept_refs);
}

}  // namespace vek
