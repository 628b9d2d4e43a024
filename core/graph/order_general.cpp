// The general ordering: a topological traversal that always takes the smallest ready vertex,
// opening a conflict where two or more vertices are ready at once.
#include <algorithm>
#include <utility>
#include <functional>
#include <map>
#include <queue>
#include <set>

#include "core/graph/bridge.hpp"
#include "core/graph/order.hpp"

namespace vek::graph {
namespace {

using detail::kNone;

struct Working {
  std::vector<Vertex> verts;   // V in vertex order, so numbers compare like vertices
  std::vector<bool> needed;    // by number
  GraphMap<AtomId, std::uint32_t> number;
  std::vector<std::uint64_t> offset;  // successors of v: targets[offset[v], offset[v+1])
  std::vector<std::uint32_t> targets;

  // Gives kNone for a vertex outside the set, which tells the bridging to walk on through it.
  std::uint32_t num_of(const Vertex& v) const {
    if (v.is_start()) return 0;
    if (v.is_end()) return static_cast<std::uint32_t>(verts.size() - 1);
    auto it = number.find(v.atom);
    return it == number.end() ? kNone : it->second;
  }
};

// Bridged successors with a visited set per vertex: the walk that ends on any graph, used
// when the lines outside the working set form a cycle.
void bridge_with_visited(const FileGraph& g, Working& w) {
  // For A to x, x to y, and y to both x and B, with x and y outside the set, the walk from A meets
  // x a second time, does not expand it again, and records just B.
  const std::size_t n = w.verts.size();
  w.targets.clear();
  std::vector<Vertex> stack;
  GraphSet<Vertex> visited;
  for (std::size_t v = 0; v < n; ++v) {
    w.offset[v] = w.targets.size();
    const SuccessorSet* s = g.successors(w.verts[v]);
    if (s == nullptr) continue;
    stack.assign(s->begin(), s->end());
    visited.clear();
    while (!stack.empty()) {
      Vertex x = stack.back();
      stack.pop_back();
      std::uint32_t num = w.num_of(x);
      if (num != kNone) {
        w.targets.push_back(num);
        continue;
      }
      if (!visited.insert(x).second) continue;
      if (const SuccessorSet* xs = g.successors(x)) stack.insert(stack.end(), xs->begin(), xs->end());
    }
    auto b = w.targets.begin() + static_cast<std::ptrdiff_t>(w.offset[v]);
    // Several routes may lead to one target, so repeats are removed. Sorting also puts the
    // smallest first, which unreached_section relies on.
    std::sort(b, w.targets.end());
    w.targets.erase(std::unique(b, w.targets.end()), w.targets.end());
  }
  w.offset[n] = w.targets.size();
}

// Takes ready vertices smallest first. While only one is ready, lines go to run_. When two are
// ready together, each without a branch id gets one, successors inherit it, and lines collect per
// id in sides_. A vertex reached from two branches loses its id, and taking such a vertex when it
// alone is ready closes the conflict. One object serves one traversal, as run moves out_ away.
class Traversal {
 public:
  Traversal(const Working& w) : w_(w), branch_(w.verts.size(), kNone), joined_(w.verts.size(), false) {}

  std::vector<Section> run(std::vector<std::uint32_t>& indeg, std::vector<bool>& taken) {
    const std::size_t n = w_.verts.size();
    for (std::size_t v = 0; v < n; ++v)
      if (indeg[v] == 0) make_ready(static_cast<std::uint32_t>(v));
    while (!ready_.empty()) {
      if (ready_.size() >= 2) {
        if (!conflict_open_) {
          flush_run();
          conflict_open_ = true;
          sides_.clear();
        }
        // Ids are given in ascending vertex order. A vertex that inherited an id keeps it, so a
        // long side stays one side.
        for (std::uint32_t v : ready_without_id_) branch_[v] = next_id_++;
        ready_without_id_.clear();
      }
      std::uint32_t v = ready_.top();
      ready_.pop();
      ready_without_id_.erase(v);
      taken[v] = true;
      std::uint32_t b = branch_[v];
      // An id can outlast its conflict: with A to {J, X}, B to J and J to X, X inherits A's id but
      // becomes ready only after J has closed the conflict, so it goes to the run.
      if (b != kNone) {
        if (conflict_open_)
          sides_[b].push_back(v);
        else
          run_.push_back(v);
      } else {
        if (conflict_open_) {
          flush_conflict();
          conflict_open_ = false;
        }
        run_.push_back(v);
      }
      for (std::uint64_t t = w_.offset[v]; t < w_.offset[v + 1]; ++t) {
        std::uint32_t x = w_.targets[t];
        --indeg[x];
        if (conflict_open_ && !joined_[x]) {
          // The first predecessor passes on its branch, and one from another branch clears it.
          // joined_ makes that final; otherwise a third side reaching the same vertex would claim
          // it.
          if (branch_[x] == kNone) {
            branch_[x] = b;
          } else if (branch_[x] != b) {
            branch_[x] = kNone;
            joined_[x] = true;
          }
        }
        // This follows the branch update because make_ready looks at branch_ to decide whether the
        // vertex still needs an id.
        if (indeg[x] == 0) make_ready(x);
      }
    }
    // At most one of the two holds anything: run_ is emptied when a conflict opens and gets
    // nothing while it stays open.
    if (conflict_open_) flush_conflict();
    flush_run();
    return std::move(out_);
  }

 private:
  void make_ready(std::uint32_t v) {
    ready_.push(v);
    if (branch_[v] == kNone) ready_without_id_.insert(v);
  }

  bool is_atom(std::uint32_t v) const { return w_.verts[v].is_atom(); }

  // Splits the run at needed deleted lines. For a, d1, d2, e1, e2, f, where d1 and d2 are needed,
  // e1 and e2 come from one change and f from another, it gives the run [a], the delete conflict
  // [d1, d2] with [e1, e2], and f starts the next run.
  void flush_run() {
    std::vector<std::uint32_t> atoms;
    for (std::uint32_t v : run_)
      if (is_atom(v)) atoms.push_back(v);
    run_.clear();
    std::vector<AtomId> plain;
    std::size_t i = 0;
    while (i < atoms.size()) {
      if (!w_.needed[atoms[i]]) {
        plain.push_back(w_.verts[atoms[i]].atom);
        ++i;
        continue;
      }
      if (!plain.empty()) out_.push_back(Section::make_run(std::exchange(plain, {})));
      std::vector<AtomId> deleted, other;
      while (i < atoms.size() && w_.needed[atoms[i]]) deleted.push_back(w_.verts[atoms[i++]].atom);
      if (i < atoms.size()) {
        const Hash c = w_.verts[atoms[i]].atom.change;
        while (i < atoms.size() && !w_.needed[atoms[i]] && w_.verts[atoms[i]].atom.change == c)
          other.push_back(w_.verts[atoms[i++]].atom);
      }
      out_.push_back(Section::make_delete_conflict(std::move(deleted), std::move(other)));
    }
    if (!plain.empty()) out_.push_back(Section::make_run(std::move(plain)));
  }

  // Turns sides_ into output by rising id. Needed deleted lines, Start and End are dropped, and so
  // is a side left empty by that. One remaining side is no conflict and becomes a run; none gives
  // no section.
  void flush_conflict() {
    std::vector<std::vector<AtomId>> sides;
    for (auto& [id, verts] : sides_) {
      std::vector<AtomId> side;
      for (std::uint32_t v : verts)
        if (is_atom(v) && !w_.needed[v]) side.push_back(w_.verts[v].atom);
      if (!side.empty()) sides.push_back(std::move(side));
    }
    sides_.clear();
    if (sides.size() == 1)
      out_.push_back(Section::make_run(std::move(sides[0])));
    else if (sides.size() >= 2)
      out_.push_back(Section::make_conflict(std::move(sides)));
  }

  const Working& w_;
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> ready_;
  std::set<std::uint32_t> ready_without_id_;
  std::vector<std::uint32_t> branch_;
  std::vector<bool> joined_;
  // Not reset between conflicts, so an id left over from a closed one cannot equal an id given
  // later.
  std::uint32_t next_id_ = 0;
  bool conflict_open_ = false;
  std::map<std::uint32_t, std::vector<std::uint32_t>> sides_;
  std::vector<std::uint32_t> run_;
  std::vector<Section> out_;
};

// Alive lines no traversal reaches (they sit on a cycle, or behind one) would vanish from the
// file; they are shown as a conflict section of their own so nothing a change holds is lost.
// Each stretch follows the edges from its smallest line.
std::optional<Section> unreached_section(const Working& w, const std::vector<bool>& taken) {
  const std::size_t n = w.verts.size();
  std::vector<bool> placed(n, false);
  // `placed` ends a walk that comes back round: A to B to C to A gives A, B, C, and from C no
  // stray target is left.
  auto stray = [&](std::uint32_t v) { return !taken[v] && !placed[v] && w.verts[v].is_atom() && !w.needed[v]; };
  std::vector<AtomId> side;
  for (std::uint32_t u = 0; u < n; ++u) {
    std::uint32_t cur = u;
    while (cur != kNone && stray(cur)) {
      placed[cur] = true;
      side.push_back(w.verts[cur].atom);
      std::uint32_t next = kNone;
      for (std::uint64_t t = w.offset[cur]; t < w.offset[cur + 1]; ++t) {
        if (stray(w.targets[t])) {
          next = w.targets[t];
          break;
        }
      }
      cur = next;
    }
  }
  if (side.empty()) return std::nullopt;
  std::vector<std::vector<AtomId>> sides;
  sides.push_back(std::move(side));
  return Section::make_conflict(std::move(sides));
}

// 3-5. The traversal of a numbered, bridged working set.
std::vector<Section> traverse(const Working& w) {
  const std::size_t n = w.verts.size();
  std::vector<std::uint32_t> indeg(n, 0);
  for (std::uint32_t t : w.targets) ++indeg[t];
  std::vector<bool> taken(n, false);
  // run uses up indeg and fills taken, which the next step reads. On a graph without cycles every
  // vertex is taken and no section is added.
  std::vector<Section> out = Traversal(w).run(indeg, taken);
  if (auto s = unreached_section(w, taken)) out.push_back(std::move(*s));
  return out;
}

}  // namespace

std::vector<Section> order_general(const FileGraph& g, const AncestryOracle& oracle) {
  Working w;
  // 1. V: Start, End, alive atoms and needed atoms, numbered in vertex order.
  std::vector<std::pair<AtomId, bool>> members;
  members.reserve(g.atoms().size());
  for (const auto& [id, a] : g.atoms()) {
    if (!a.text) continue;
    if (a.deleters.empty())
      members.emplace_back(id, false);
    else if (has_concurrent_successor(g, id, a, oracle))
      members.emplace_back(id, true);
  }
  std::sort(members.begin(), members.end());
  w.verts.reserve(members.size() + 2);
  w.needed.reserve(members.size() + 2);
  w.number.reserve(members.size());
  w.verts.push_back(Vertex::start());
  w.needed.push_back(false);
  for (const auto& [id, needed] : members) {
    w.number.emplace(id, static_cast<std::uint32_t>(w.verts.size()));
    w.verts.push_back(Vertex{Vertex::Tag::Atom, id});
    w.needed.push_back(needed);
  }
  w.verts.push_back(Vertex::end());
  w.needed.push_back(false);
  // Releases the list's memory before the bridging, which clear() would not do.
  std::vector<std::pair<AtomId, bool>>().swap(members);

  // 2. Bridged successors and in-degrees.
  const std::size_t n = w.verts.size();
  w.offset.assign(n + 1, 0);
  {
    auto num_of = [&](const Vertex& v) { return w.num_of(v); };
    detail::Bridger bridger(g, num_of);
    bool acyclic = true;
    for (std::size_t v = 0; v < n && acyclic; ++v) {
      w.offset[v] = w.targets.size();
      // A false result leaves the targets half filled; bridge_with_visited clears them and starts
      // again from the first vertex.
      acyclic = bridger.targets(w.verts[v], w.targets);
    }
    if (acyclic)
      w.offset[n] = w.targets.size();
    else
      bridge_with_visited(g, w);
  }
  return traverse(w);
}

std::vector<Section> detail::order_branched(BranchedSet set) {
  // Numbered again in vertex order, as order_general numbers its set: Start, the atoms, End.
  const std::size_t n = set.verts.size();
  // The set has Start at 0, End at 1 and atoms from 2. With two atoms `from` begins as 0, 2, 3, 1;
  // if atom 3 has the smaller id, sorting the middle gives 0, 3, 2, 1, and `to` then sends 3 to 1
  // and 1 to 3.
  std::vector<std::uint32_t> from(n);  // new number -> the set's
  from[0] = 0;
  for (std::size_t v = 2; v < n; ++v) from[v - 1] = static_cast<std::uint32_t>(v);
  from[n - 1] = 1;
  std::sort(from.begin() + 1, from.end() - 1,
            [&](std::uint32_t a, std::uint32_t b) { return set.verts[a].atom < set.verts[b].atom; });
  std::vector<std::uint32_t> to(n);
  for (std::size_t v = 0; v < n; ++v) to[from[v]] = static_cast<std::uint32_t>(v);

  Working w;
  w.verts.reserve(n);
  for (std::uint32_t old : from) w.verts.push_back(set.verts[old]);
  // try_single hands over no set that has a needed line, so none is marked here. `number` stays
  // empty because traverse does not look vertices up.
  w.needed.assign(n, false);
  w.offset.assign(n + 1, 0);
  w.targets.reserve(set.targets.size());
  for (std::size_t v = 0; v < n; ++v) {
    w.offset[v] = w.targets.size();
    const std::uint32_t old = from[v];
    for (std::uint64_t t = set.offset[old]; t < set.offset[old + 1]; ++t) w.targets.push_back(to[set.targets[t]]);
    // Sorted by the new numbers, as bridging leaves them: the stray-line walk takes the first.
    if (w.targets.size() - w.offset[v] > 1)
      std::sort(w.targets.begin() + static_cast<std::ptrdiff_t>(w.offset[v]), w.targets.end());
  }
  w.offset[n] = w.targets.size();
  return traverse(w);
}

}  // namespace vek::graph
