// Applying a change's inserts and deletes to a file graph, and patching its kept order.
#include <algorithm>

#include "core/graph/file_graph.hpp"
#include "core/graph/unseen_atoms.hpp"

namespace vek {
namespace {

using graph::kUnseenAtoms;

// An atom with a zero change hash refers to the change being applied: it gets that hash and keeps
// its index. Start, End and atoms of other changes pass through as they are.
Vertex resolve(const Vertex& v, const Hash& change) {
  if (v.is_atom() && v.atom.change.is_zero()) return Vertex::at(change, v.atom.index);
  return v;
}

}  // namespace

// Links the lines into a chain from `after` to `before`: three lines with `first` 5 give after, 5,
// 6, 7, before, which is four edges. Returns the last inserted vertex. With no lines it adds just
// the edge from `after` to `before` and returns `after`.
Vertex FileGraph::insert_lines(const Hash& change, std::uint32_t first, const Vertex& after, const Vertex& before,
                               const Lines& lines) {
  drop_kept();
  Vertex prev = after;
  const std::size_t n = lines.len();
  if (n > 0) {
    atoms_.reserve(atoms_.size() + n);
    edges_.reserve(edges_.size() + n + 1);
  }
  for (std::size_t k = 0; k < n; ++k) {
    AtomId id{change, static_cast<std::uint32_t>(first + k)};  // wraps modulo 2^32
    auto [it, fresh] = atoms_.try_emplace(id);
    it->second.text = LineRef{lines, static_cast<std::uint32_t>(k)};
    (void)fresh;  // an atom a delete made earlier keeps its deleters and gets its text
    Vertex v{Vertex::Tag::Atom, id};
    add_edge(prev, v);
    prev = v;
  }
  add_edge(prev, before);
  return prev;
}

// Calls `f` on the atoms of `target` with an index in [from, to), and does nothing for an empty or
// reversed range. `unseen` is how many absent atoms may still be created; it is taken by reference
// so that several ranges can draw on one allowance.
template <class F>
void FileGraph::for_each_deleted(const Hash& target, std::uint32_t from, std::uint32_t to, std::uint64_t& unseen,
                                 F f) {
  std::uint64_t len = to > from ? std::uint64_t{to} - from : 0;
  // Keeps the work bounded by the graph rather than by the range. With 10 atoms and an allowance
  // of 5, a range of 15 is walked index by index, while one of 16 falls through to the scan, which
  // creates no atoms.
  if (len <= atoms_.size() + unseen) {
    for (std::uint64_t i = from; i < to; ++i) {
      AtomId id{target, static_cast<std::uint32_t>(i)};
      auto it = atoms_.find(id);
      if (it == atoms_.end()) {
        if (unseen == 0) continue;  // past the allowance: an atom no insert of this size can fill
        --unseen;
        it = atoms_.try_emplace(id).first;
      }
      f(id, it->second);
    }
    return;
  }
  // More atoms than the graph holds and may still receive: only those present can be named.
  std::vector<AtomId> present;
  for (const auto& [id, atom] : atoms_)
    if (id.change == target && id.index >= from && id.index < to) present.push_back(id);
  // The table is in insertion order; sorting makes `f` see the atoms in id order instead.
  std::sort(present.begin(), present.end());
  for (const auto& id : present) f(id, atoms_.find(id)->second);
}

// Each call starts with a full allowance for absent atoms, whereas apply_edits_impl spreads one
// over all its deletes.
void FileGraph::delete_range(const Hash& change, const AtomRange& range) {
  drop_kept();
  std::uint64_t unseen = kUnseenAtoms;
  for_each_deleted(range.change, range.from, range.to, unseen,
                   [&](const AtomId&, Atom& atom) { atom.add_deleter(change); });
}

// Applies the edits in sequence while noting what was inserted and deleted, then uses those notes
// to patch the old kept order instead of losing it.
template <class Get>
void FileGraph::apply_edits_impl(const Hash& change, std::size_t n, Get get) {
  KeptHandle old;
  {
    // The old order is moved out before the first edit, because insert_lines calls drop_kept. The
    // lock covers just this handover.
    std::lock_guard lock(kept_mu_);
    old = std::move(kept_);
    kept_.reset();
  }
  // Numbering runs on across the inserts of one change: inserts of 3 and 2 lines get indices 0 to
  // 2 and 3 to 4.
  std::uint32_t next = 0;
  std::vector<AppliedInsert> inserts;
  std::vector<AtomId> deleted;
  std::uint64_t unseen = kUnseenAtoms;
  for (std::size_t e = 0; e < n; ++e) {
    const Edit& edit = get(e);
    switch (edit.tag) {
      case Edit::Tag::Insert: {
        Vertex after = resolve(edit.after, change), before = resolve(edit.before, change);
        auto count = static_cast<std::uint32_t>(edit.lines.len());
        inserts.push_back({after, before, next, count});
        insert_lines(change, next, after, before, edit.lines);
        next += count;
        break;
      }
      case Edit::Tag::Delete:
        for (const auto& r : edit.atoms) {
          Hash rc = r.change.is_zero() ? change : r.change;
          for_each_deleted(rc, r.from, r.to, unseen, [&](const AtomId& id, Atom& atom) {
            deleted.push_back(id);
            atom.add_deleter(change);
          });
        }
        break;
      case Edit::Tag::Replace:
        break;  // whole-content replacements belong to the state, never to a graph
    }
  }
  // Must come after the last edit, since the patch looks up the inserted atoms in the graph to see
  // whether they are still alive.
  if (old) update_kept_order(old, change, inserts, deleted);
}

void FileGraph::apply_edits(const Hash& change, std::span<const Edit> edits) {
  apply_edits_impl(change, edits.size(), [&](std::size_t i) -> const Edit& { return edits[i]; });
}

// The same for edits held by pointer; each pointer is dereferenced, so none may be null.
void FileGraph::apply_edits(const Hash& change, std::span<const Edit* const> edits) {
  apply_edits_impl(change, edits.size(), [&](std::size_t i) -> const Edit& { return *edits[i]; });
}

// Builds the new order from the old one when the edits fit it plainly. The kept order is set to
// null first, so every early return below leaves none rather than a stale one.
void FileGraph::update_kept_order(const KeptHandle& old, const Hash& change, std::span<const AppliedInsert> inserts,
                                  std::span<const AtomId> deleted) {
  set_kept_order(nullptr);
  if (!old) return;
  const auto& order = old->order;

  // 1. Every inserted atom must be alive.
  for (const auto& ins : inserts) {
    for (std::uint32_t k = 0; k < ins.count; ++k) {
      const Atom* a = atom(AtomId{change, ins.first + k});
      if (a == nullptr || !a->alive()) return;
    }
  }

  // 2. Positions in the old order of the deleted atoms and the atom anchors.
  GraphMap<AtomId, std::size_t> pos;
  pos.reserve(deleted.size() + 2 * inserts.size());
  // SIZE_MAX marks an atom not found in the old order. An atom listed twice has one entry, so
  // `found` can be compared with the map's size to stop the scan early.
  for (const auto& d : deleted) pos.emplace(d, SIZE_MAX);
  for (const auto& ins : inserts) {
    if (ins.after.is_atom()) pos.emplace(ins.after.atom, SIZE_MAX);
    if (ins.before.is_atom()) pos.emplace(ins.before.atom, SIZE_MAX);
  }
  if (!pos.empty()) {
    std::size_t found = 0;
    for (std::size_t p = 0; p < order.size() && found < pos.size(); ++p) {
      auto it = pos.find(order[p]);
      if (it != pos.end() && it->second == SIZE_MAX) {
        it->second = p;
        ++found;
      }
    }
  }
  auto position = [&](const AtomId& id) -> std::optional<std::size_t> {
    auto it = pos.find(id);
    if (it == pos.end() || it->second == SIZE_MAX) return std::nullopt;
    return it->second;
  };

  // 3, 4. Take the deleted atoms out of the order.
  std::vector<bool> removed(order.size(), false);
  std::vector<AtomId> to_check;
  // Atoms an unverified order still had to check carry over, and the ones removed now join them.
  if (!old->verified.load(std::memory_order_acquire)) to_check = old->to_check;
  for (const auto& d : deleted) {
    if (d.change == change) return;
    auto p = position(d);
    if (p && !removed[*p]) {
      removed[*p] = true;
      to_check.push_back(d);
    }
  }

  // survivors[p]: lines of the old order before position p that stay.
  std::vector<std::size_t> survivors(order.size() + 1, 0);
  // If the middle one of three lines is removed, survivors is 0, 1, 1, 2, so survivors_in(1, 2) is
  // 0 and survivors_in(0, 3) is 2.
  for (std::size_t p = 0; p < order.size(); ++p) survivors[p + 1] = survivors[p] + (removed[p] ? 0 : 1);
  auto survivors_in = [&](std::size_t s, std::size_t e) { return survivors[e] - survivors[s]; };

  // 5. The gap of each insert; its anchors must be neighbours once the deleted lines are gone.
  struct Gap {
    // The old positions [s, e) between the two anchors. For order A B C with B deleted, an insert
    // between A and C has s = 1 and e = 2.
    std::size_t s, e;
    std::uint32_t first, count;
  };
  std::vector<Gap> gaps;
  gaps.reserve(inserts.size());
  std::uint64_t total = 0;
  for (const auto& ins : inserts) {
    std::size_t s = 0, e = 0;
    if (ins.after.is_start()) {
      s = 0;
    } else if (ins.after.is_atom()) {
      auto p = position(ins.after.atom);
      // An anchor absent from the old order, such as a line inserted by this same change, ends the
      // patch.
      if (!p) return;
      s = *p + 1;
    } else {
      return;
    }
    if (ins.before.is_end()) {
      e = order.size();
    } else if (ins.before.is_atom()) {
      auto p = position(ins.before.atom);
      if (!p) return;
      e = *p;
    } else {
      return;
    }
    // Gives up when the anchors stand in reverse order or a surviving line lies between them, as
    // the new lines' place beside it would be undecided.
    if (s > e || survivors_in(s, e) != 0) return;
    gaps.push_back({s, e, ins.first, ins.count});
    total += ins.count;
  }

  // 6. Gaps must be apart, with a surviving line between any two.
  std::sort(gaps.begin(), gaps.end(), [](const Gap& x, const Gap& y) {
    return std::tie(x.s, x.e, x.first, x.count) < std::tie(y.s, y.e, y.first, y.count);
  });
  for (std::size_t i = 1; i < gaps.size(); ++i) {
    const Gap& a = gaps[i - 1];
    const Gap& b = gaps[i];
    // Gaps that touch, overlap or have only removed lines between them leave the order of their
    // new lines open. Checking neighbours is enough because the gaps are sorted.
    if (a.e >= b.s || survivors_in(a.e, b.s) == 0) return;
  }

  // 7. The new order.
  std::vector<AtomId> next;
  next.reserve(order.size() + total);
  std::size_t gi = 0;
  auto emit_gaps_at = [&](std::size_t p) {
    while (gi < gaps.size() && gaps[gi].s == p) {
      for (std::uint32_t k = 0; k < gaps[gi].count; ++k) next.push_back(AtomId{change, gaps[gi].first + k});
      ++gi;
    }
  };
  for (std::size_t p = 0; p < order.size(); ++p) {
    emit_gaps_at(p);
    if (!removed[p]) next.push_back(order[p]);
  }
  // An insert after the last old line has s equal to order.size(), which the loop does not reach;
  // this also covers an empty old order.
  emit_gaps_at(order.size());

  // Inserts alone on a verified order leave nothing to check, so the result starts out verified.
  bool verified = to_check.empty();
  set_kept_order(std::make_shared<KeptOrder>(std::move(next), std::move(to_check), verified));
}

// The result also holds the change that made each atom, even for an id the graph does not have,
// and is sorted without duplicates.
std::vector<Hash> FileGraph::deleters_of(std::span<const AtomId> ids) const {
  std::vector<Hash> out;
  for (const auto& id : ids) {
    out.push_back(id.change);
    if (const Atom* a = atom(id)) out.insert(out.end(), a->deleters.begin(), a->deleters.end());
  }
  hash::sort_unique_in_place(out);
  return out;
}

// Finds the atoms on paths from `first` to `last` by intersecting what `first` reaches with what
// leads to `last`. Both ends are included if the atom table has them; the result is empty when
// `last` cannot be reached.
std::vector<AtomId> FileGraph::atoms_between(const AtomId& first, const AtomId& last) const {
  const Vertex from{Vertex::Tag::Atom, first}, to{Vertex::Tag::Atom, last};
  GraphSet<Vertex> forward;
  std::vector<Vertex> stack{from};
  forward.insert(from);
  while (!stack.empty()) {
    Vertex v = stack.back();
    stack.pop_back();
    if (const SuccessorSet* s = successors(v)) {
      for (const auto& w : *s)
        if (forward.insert(w).second) stack.push_back(w);
    }
  }
  if (!forward.contains(to)) return {};

  // successors() only leads forward, so the edges are turned round for the walk back, and only
  // those leaving vertices that `first` reaches.
  GraphMap<Vertex, std::vector<Vertex>> reverse;
  for (const auto& v : forward) {
    if (const SuccessorSet* s = successors(v))
      for (const auto& w : *s) reverse[w].push_back(v);
  }
  GraphSet<Vertex> back;
  back.insert(to);
  stack.push_back(to);
  while (!stack.empty()) {
    Vertex v = stack.back();
    stack.pop_back();
    auto it = reverse.find(v);
    if (it == reverse.end()) continue;
    for (const auto& w : it->second)
      if (back.insert(w).second) stack.push_back(w);
  }
  std::vector<AtomId> out;
  for (const auto& v : back) {
    // Drops Start and End, and atoms that edges name but the table lacks.
    if (v.is_atom() && forward.contains(v) && atoms_.contains(v.atom)) out.push_back(v.atom);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vek
