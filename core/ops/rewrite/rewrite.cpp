// The rewrite engine: outcomes per old change, the target's insert spans for re-anchoring,
// and one pass over the descendants in dependency order.
#include "core/ops/rewrite/rewrite.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/objects/types.hpp"

namespace vek::rewrite {

namespace {

enum class Side : std::uint8_t { Pred, Succ };

struct Outcome {
  bool dropped = false;
  Hash replaced{};          // when not dropped
  std::vector<Hash> deps;   // when dropped: the dropped change's own dependencies
};

// One insert of the target as it was: its anchors as recorded and the atoms its lines took.
struct InsertSpan {
  Vertex after{}, before{};
  NodeId node{};
  std::uint32_t first = 0, last = 0;
};

struct Run {
  const State& state;
  Hash target{};
  std::unordered_map<Hash, Outcome> outcomes;
  std::unordered_map<Hash, RewriteMap> maps;
  std::vector<InsertSpan> spans;  // the target's only
  std::unordered_set<NodeId> vanished;
  std::vector<std::string> notes;

  const Outcome* outcome(const Hash& h) const {
    auto it = outcomes.find(h);
    return it == outcomes.end() ? nullptr : &it->second;
  }
  const RewriteMap* map_of(const Hash& h) const {
    auto it = maps.find(h);
    return it == maps.end() ? nullptr : &it->second;
  }

  void note(const std::string& label, std::string_view text) { notes.push_back("change " + label + ": " + std::string(text)); }

  // A line of the target named from inside the target itself (all-zero hash) or from a
  // descendant, as the run now sees it: the line's counterpart in the replacement, else its
  // nearest surviving neighbour on the side asked for.
  Vertex target_atom(const NodeId& node, std::uint32_t index, Side side, std::size_t depth) const {
    const Outcome* o = outcome(target);
    const RewriteMap* m = map_of(target);
    if (o && !o->dropped && m)
      if (auto it = m->atoms.find({node, index}); it != m->atoms.end()) return Vertex::at(o->replaced, it->second);
    return reanchor(target, node, index, side, depth);
  }

  // The nearest surviving neighbour of the vanished atom (h, i) on one side.
  Vertex reanchor(const Hash& h, const NodeId& node, std::uint32_t i, Side side, std::size_t depth) const {
    const InsertSpan* span = nullptr;
    if (h == target)
      for (const auto& s : spans)
        if (s.node == node && s.first <= i && i <= s.last) {
          span = &s;
          break;
        }
    if (!span) return side == Side::Pred ? Vertex::start() : Vertex::end();
    const Outcome* o = outcome(h);
    const RewriteMap* m = map_of(h);
    if (o && !o->dropped && m) {
      if (side == Side::Pred) {
        for (std::uint32_t k = i; k > span->first;) {
          --k;
          if (auto it = m->atoms.find({span->node, k}); it != m->atoms.end()) return Vertex::at(o->replaced, it->second);
        }
      } else {
        for (std::uint32_t k = i; k < span->last;) {
          ++k;
          if (auto it = m->atoms.find({span->node, k}); it != m->atoms.end()) return Vertex::at(o->replaced, it->second);
        }
      }
    }
    // The insert's own anchor. One that names a line of the target itself is re-expressed
    // like any other reference to the target: verbatim, its all-zero hash would name a line
    // of the descendant that carries it.
    const Vertex& anchor = side == Side::Pred ? span->after : span->before;
    if (anchor.is_atom() && anchor.atom.change.is_zero()) {
      // Each step moves to another insert of the target; a cycle among them ends at the edge.
      if (depth > spans.size()) return side == Side::Pred ? Vertex::start() : Vertex::end();
      return target_atom(span->node, anchor.atom.index, side, depth + 1);
    }
    return anchor;
  }

  Vertex remap_vertex(const Vertex& v, Side side, const NodeId& node, const std::string& label) {
    if (!v.is_atom() || v.atom.change.is_zero()) return v;
    const Outcome* o = outcome(v.atom.change);
    if (!o) return v;
    if (o->dropped) {
      note(label, "an anchor line of the removed change vanished; re-anchored to its neighbours");
      return reanchor(v.atom.change, node, v.atom.index, side, 0);
    }
    const RewriteMap* m = map_of(v.atom.change);
    if (m)
      if (auto it = m->atoms.find({node, v.atom.index}); it != m->atoms.end()) return Vertex::at(o->replaced, it->second);
    note(label, "an anchor line of the rewritten change vanished; re-anchored to its nearest neighbour");
    return reanchor(v.atom.change, node, v.atom.index, side, 0);
  }

  std::optional<OpId> remap_op_id(const OpId& id) const {
    const Outcome* o = outcome(id.change);
    if (!o) return id;
    if (o->dropped) return std::nullopt;
    const RewriteMap* m = map_of(id.change);
    if (!m) return std::nullopt;
    auto it = m->ops.find(id.index);
    if (it == m->ops.end()) return std::nullopt;
    return OpId{o->replaced, it->second};
  }
};

std::vector<InsertSpan> spans_of(const Change& c) {
  std::vector<InsertSpan> out;
  std::unordered_map<NodeId, std::uint32_t> counter;
  for (const auto& e : c.edits) {
    if (e.tag != Edit::Tag::Insert) continue;
    auto& n = counter[e.node];
    const auto len = static_cast<std::uint32_t>(e.lines.len());
    if (len == 0) continue;
    out.push_back({e.after, e.before, e.node, n, n + len - 1});
    n += len;
  }
  return out;
}

}  // namespace

Hash change_hash(const Change& change) { return hash::object_id(ObjectKind::Change, change.encode()); }

RewriteMap RewriteMap::identity(const Change& change) {
  RewriteMap m;
  std::unordered_map<NodeId, std::uint32_t> counter;
  for (const auto& e : change.edits) {
    if (e.tag != Edit::Tag::Insert) continue;
    auto& n = counter[e.node];
    for (std::size_t k = 0; k < e.lines.len(); ++k, ++n) m.atoms.emplace(AtomKey{e.node, n}, n);
  }
  for (std::uint32_t p = 0; p < change.tree_ops.size(); ++p) m.ops.emplace(p, p);
  return m;
}

std::unordered_map<NodeId, std::vector<ByteView>> inserted_lines_by_node(const Change& change) {
  std::unordered_map<NodeId, std::vector<ByteView>> out;
  for (const auto& e : change.edits) {
    if (e.tag != Edit::Tag::Insert) continue;
    auto& list = out[e.node];
    for (std::size_t k = 0; k < e.lines.len(); ++k) list.push_back(e.lines.line(k));
  }
  return out;
}

RewriteMap RewriteMap::by_content(const Change& old_change, const Change& new_change) {
  RewriteMap m;
  const auto old_lines = inserted_lines_by_node(old_change);
  const auto new_lines = inserted_lines_by_node(new_change);
  for (const auto& [node, olds] : old_lines) {
    auto n = new_lines.find(node);
    if (n == new_lines.end()) continue;
    const auto& news = n->second;
    // A line the new version lacks has no counterpart, and the lines after it are still
    // looked for: giving up at the first missing line would cut every later line off its
    // counterpart, and the deletions and anchors above it would be dropped or moved.
    std::size_t j = 0;
    for (std::size_t k = 0; k < olds.size() && j < news.size(); ++k) {
      std::size_t x = j;
      while (x < news.size() && !std::ranges::equal(news[x], olds[k])) ++x;
      if (x == news.size()) continue;
      m.atoms.emplace(AtomKey{node, static_cast<std::uint32_t>(k)}, static_cast<std::uint32_t>(x));
      j = x + 1;
    }
  }
  for (std::uint32_t i = 0; i < old_change.tree_ops.size(); ++i) {
    const TreeOp& o = old_change.tree_ops[i];
    for (std::uint32_t p = 0; p < new_change.tree_ops.size(); ++p)
      if (new_change.tree_ops[p].tag == o.tag && new_change.tree_ops[p].node == o.node) {
        m.ops.emplace(i, p);
        break;
      }
  }
  return m;
}

std::vector<Hash> descendants_in_order(const State& state, const Hash& target) {
  // Forward from the target over an index of children: only the descendants' ancestor sets
  // are asked for, not every change's.
  std::unordered_map<Hash, std::vector<Hash>> children;
  for (const auto& [h, meta] : state.changes)
    for (const auto& d : meta->deps) children[d].push_back(h);
  std::vector<Hash> found;
  std::unordered_set<Hash> seen{target};
  std::vector<Hash> work{target};
  while (!work.empty()) {
    Hash h = work.back();
    work.pop_back();
    auto it = children.find(h);
    if (it == children.end()) continue;
    for (const auto& c : it->second)
      if (seen.insert(c).second) {
        found.push_back(c);
        work.push_back(c);
      }
  }
  std::vector<std::pair<std::size_t, Hash>> keyed;
  keyed.reserve(found.size());
  for (const auto& h : found) keyed.emplace_back(state.ancestors(h)->size(), h);
  std::sort(keyed.begin(), keyed.end());
  std::vector<Hash> out;
  out.reserve(keyed.size());
  for (auto& [n, h] : keyed) out.push_back(h);
  return out;
}

std::expected<RewriteResult, MissingChange> rewrite_descendants(const State& state, const Hash& target,
                                                                const std::optional<Change>& replacement,
                                                                const RewriteMap& map, const ChangeLoader& load) {
  const ChangeMeta* meta = state.change(target);
  if (!meta) return std::unexpected(MissingChange{target});
  Run run{state, target, {}, {}, {}, {}, {}};
  const std::optional<Change> old_target = load(target);

  Outcome t;
  if (replacement) {
    t.replaced = change_hash(*replacement);
  } else {
    t.dropped = true;
    t.deps = meta->deps;
  }
  run.outcomes.emplace(target, std::move(t));
  run.maps.emplace(target, map);
  if (old_target) {
    run.spans = spans_of(*old_target);
    for (std::uint32_t p = 0; p < old_target->tree_ops.size(); ++p) {
      const TreeOp& op = old_target->tree_ops[p];
      if (op.tag == TreeOp::Tag::Create && (!replacement || !map.ops.contains(p))) run.vanished.insert(op.node);
    }
  }

  RewriteResult result;
  for (const Hash& d : descendants_in_order(state, target)) {
    std::optional<Change> old = load(d);
    if (!old) return std::unexpected(MissingChange{d});
    const std::string label = d.to_hex_prefix(12);
    Change out = *old;

    std::vector<Hash> deps;
    for (const Hash& dep : old->deps) {
      const Outcome* o = run.outcome(dep);
      if (!o) deps.push_back(dep);
      else if (o->dropped) deps.insert(deps.end(), o->deps.begin(), o->deps.end());
      else deps.push_back(o->replaced);
    }
    out.deps = hash::sorted_unique(std::move(deps));

    // Tree ops: each kept op's exact new position, so a later reference to one of them (from
    // this change itself or from a change above it) never lands on another op.
    RewriteMap own;
    out.tree_ops.clear();
    const auto self_ref = [&](const OpId& id, std::uint32_t at) -> std::optional<OpId> {
      if (id.index >= at) return id;  // names an op not reached yet: left as recorded
      auto it = own.ops.find(id.index);
      if (it == own.ops.end()) return std::nullopt;
      return OpId{id.change, it->second};
    };
    for (std::uint32_t p = 0; p < old->tree_ops.size(); ++p) {
      TreeOp op = old->tree_ops[p];
      if (run.vanished.contains(op.node) || (op.tag == TreeOp::Tag::Create && run.vanished.contains(op.parent))) {
        run.note(label, "an operation on a file that vanished with the rewritten change was dropped");
        continue;
      }
      if (op.tag != TreeOp::Tag::Create) {
        std::optional<OpId> mapped = op.old.change.is_zero() ? self_ref(op.old, p) : run.remap_op_id(op.old);
        if (!mapped) {
          switch (op.tag) {
            case TreeOp::Tag::Delete: run.note(label, "removal of a placement that vanished was dropped"); break;
            case TreeOp::Tag::Move: run.note(label, "a move of " + op.name + " lost its origin and was dropped"); break;
            default: run.note(label, "a mode change lost its origin and was dropped"); break;
          }
          continue;
        }
        op.old = *mapped;
      }
      own.ops.emplace(p, static_cast<std::uint32_t>(out.tree_ops.size()));
      out.tree_ops.push_back(std::move(op));
    }

    out.edits.clear();
    for (const Edit& e : old->edits) {
      if (run.vanished.contains(e.node)) {
        run.note(label, "an edit of a file that vanished with the rewritten change was dropped");
        continue;
      }
      switch (e.tag) {
        case Edit::Tag::Insert: {
          Edit n = e;
          n.after = run.remap_vertex(e.after, Side::Pred, e.node, label);
          n.before = run.remap_vertex(e.before, Side::Succ, e.node, label);
          out.edits.push_back(std::move(n));
          break;
        }
        case Edit::Tag::Delete: {
          std::vector<AtomRange> kept;
          std::size_t dropped = 0;
          for (const AtomRange& r : e.atoms) {
            const Outcome* o = run.outcome(r.change);
            const RewriteMap* m = run.map_of(r.change);
            for (std::uint32_t i = r.from; i < r.to; ++i) {
              Hash h = r.change;
              std::uint32_t j = i;
              if (o) {
                if (o->dropped || !m) {
                  ++dropped;
                  continue;
                }
                auto it = m->atoms.find({e.node, i});
                if (it == m->atoms.end()) {
                  ++dropped;
                  continue;
                }
                h = o->replaced;
                j = it->second;
              }
              if (!kept.empty() && kept.back().change == h && kept.back().to == j) kept.back().to = j + 1;
              else kept.push_back({h, j, j + 1});
            }
          }
          if (dropped != 0)
            run.note(label, std::to_string(dropped) + " deletion(s) of lines that vanished were dropped");
          if (!kept.empty()) out.edits.push_back(Edit::remove(e.node, std::move(kept)));
          break;
        }
        case Edit::Tag::Replace: out.edits.push_back(e); break;
      }
    }

    const Hash new_hash = change_hash(out);
    RewriteMap mine = RewriteMap::identity(out);
    mine.ops = std::move(own.ops);
    run.maps.insert_or_assign(d, std::move(mine));
    run.outcomes.insert_or_assign(d, Outcome{false, new_hash, {}});
    result.changes.emplace_back(d, std::move(out));
  }
  result.notes = std::move(run.notes);
  return result;
}

}  // namespace vek::rewrite
