// The driver of ordering and its three fast paths: the kept order, the chain and the single
// topological order.
#include "core/graph/order.hpp"

#include "core/graph/bridge.hpp"
#include "core/timings/timings.hpp"

namespace vek::graph {
namespace {

using detail::kNone;

std::vector<Section> as_run(std::vector<AtomId> atoms) {
  std::vector<Section> out;
  if (!atoms.empty()) out.push_back(Section::make_run(std::move(atoms)));
  return out;
}

// Answers from the order stored on the graph, if there is one. Until that order is marked
// verified, the atoms in to_check are put to the concurrent successor test; one hit drops the
// stored order, because the file then needs a delete conflict, which a single run cannot show.
std::optional<std::vector<Section>> try_kept(const FileGraph& g, const AncestryOracle& oracle) {
  KeptHandle k = g.kept();
  if (!k) return std::nullopt;
  if (!k->verified.load(std::memory_order_acquire) && !k->to_check.empty() && !g.atoms().empty()) {
    for (const auto& id : k->to_check) {
      const Atom* a = g.atom(id);
      if (a == nullptr) continue;
      if (has_concurrent_successor(g, id, *a, oracle)) {
        g.set_kept_order(nullptr);
        return std::nullopt;
      }
    }
  }
  // Later calls that see this flag skip the oracle. The release store pairs with the acquire load
  // above.
  k->verified.store(true, std::memory_order_release);
  return as_run(k->order);
}

// Walks from Start along single successors, with no oracle and no numbering. It answers only if
// every atom is alive and lies on that one path.
std::optional<std::vector<Section>> try_chain(const FileGraph& g) {
  const auto& atoms = g.atoms();
  for (const auto& [id, a] : atoms)
    if (!a.alive()) return std::nullopt;
  const SuccessorSet* succ = g.successors(Vertex::start());
  if (succ == nullptr) return std::nullopt;
  std::vector<AtomId> order;
  order.reserve(atoms.size());
  for (;;) {
    const Vertex* x = nullptr;
    bool saw_end = false;
    for (const auto& w : *succ) {
      if (w.is_end()) {
        saw_end = true;
        continue;
      }
      // Two atoms after one vertex are a branch. An edge to End beside an atom is passed over:
      // Start to {A, End} with A to End still gives A.
      if (x != nullptr) return std::nullopt;
      x = &w;
    }
    if (x == nullptr) {
      if (!saw_end) return std::nullopt;
      break;
    }
    // A successor that is no atom of the map (Start, or an edge to an unknown atom) is no
    // chain; the count guard below stops a cycle before it is walked twice.
    if (!x->is_atom() || !atoms.contains(x->atom)) return std::nullopt;
    if (order.size() >= atoms.size()) return std::nullopt;
    order.push_back(x->atom);
    succ = g.successors(*x);
    if (succ == nullptr) return std::nullopt;
  }
  // With three atoms and a path that ends after two, one atom is off the chain and the slower
  // methods must place it.
  if (order.size() != atoms.size()) return std::nullopt;
  return as_run(std::move(order));
}

// Where the order branches, the working set built so far goes to `branched`.
std::optional<std::vector<Section>> try_single(const FileGraph& g, const AncestryOracle& oracle,
                                               std::optional<detail::BranchedSet>& branched) {
  // Vertices are numbered Start 0, End 1, then the alive lines from 2 in table order; deleted
  // lines keep kNone and are bridged over. When this returns nothing and leaves `branched` empty,
  // order_general has to start afresh.
  const auto& atoms = g.atoms();
  // Each atom's number by its place in the atom table: a lookup of a successor finds the atom
  // there anyway, and a second table keyed by id cost an insert for every line.
  std::vector<std::uint32_t> number(atoms.size(), kNone);
  std::vector<Vertex> verts{Vertex::start(), Vertex::end()};
  verts.reserve(atoms.size() + 2);
  std::size_t place = 0;
  for (const auto& [id, a] : atoms) {
    const std::size_t at = place++;
    if (!a.text) continue;
    if (!a.deleters.empty()) {
      // A needed deleted line has to appear in the output, and this working set cannot mark one.
      if (has_concurrent_successor(g, id, a, oracle)) return std::nullopt;
      continue;
    }
    if (verts.size() >= kNone - 1) return std::nullopt;  // beyond 32-bit vertex numbers
    number[at] = static_cast<std::uint32_t>(verts.size());
    verts.push_back(Vertex{Vertex::Tag::Atom, id});
  }
  auto num_of = [&](const Vertex& v) -> std::uint32_t {
    if (v.is_start()) return 0;
    if (v.is_end()) return 1;
    auto it = atoms.find(v.atom);
    return it == atoms.end() ? kNone : number[static_cast<std::size_t>(it - atoms.begin())];
  };
  const std::size_t n = verts.size();
  std::vector<std::uint32_t> targets;
  targets.reserve(n);
  std::vector<std::uint64_t> offset(n + 1, 0);
  std::vector<std::uint32_t> indeg(n, 0);
  // By atom place; an edge to a line the table lacks has the vertex-keyed bridging start over.
  bool placed = true;
  {
    detail::PlacedBridger bridger(g, number);
    for (std::size_t v = 0; v < n && placed; ++v) {
      offset[v] = targets.size();
      const auto r = bridger.targets(verts[v], targets);
      if (r == detail::PlacedBridger::Result::Cycle) return std::nullopt;  // deleted lines in a cycle
      placed = r == detail::PlacedBridger::Result::Ok;
    }
  }
  if (!placed) {
    targets.clear();
    detail::Bridger bridger(g, num_of);
    for (std::size_t v = 0; v < n; ++v) {
      offset[v] = targets.size();
      if (!bridger.targets(verts[v], targets)) return std::nullopt;  // deleted lines in a cycle
    }
  }
  offset[n] = targets.size();
  for (const std::uint32_t t : targets) ++indeg[t];
  auto branches = [&] {
    // This moves the arrays away, so each use must return at once.
    branched.emplace(detail::BranchedSet{std::move(verts), std::move(offset), std::move(targets)});
    return std::nullopt;
  };

  std::vector<std::uint32_t> ready;
  for (std::size_t v = 0; v < n; ++v) {
    if (indeg[v] == 0) {
      ready.push_back(static_cast<std::uint32_t>(v));
      if (ready.size() > 1) return branches();
    }
  }
  std::vector<AtomId> order;
  order.reserve(n - 2);
  std::size_t processed = 0;
  while (!ready.empty()) {
    if (ready.size() > 1) return branches();
    std::uint32_t v = ready.back();
    ready.pop_back();
    if (verts[v].is_atom()) order.push_back(verts[v].atom);
    // For Start to {A, B}, A to B and B to End, taking Start frees only A, as B still waits on A.
    // Without the edge from A to B both are freed and the order branches.
    for (std::uint64_t t = offset[v]; t < offset[v + 1]; ++t)
      if (--indeg[targets[t]] == 0) ready.push_back(targets[t]);
    ++processed;
    if (ready.size() > 1) return branches();
  }
  // Vertices on a cycle, or behind one, never reach in-degree zero, so fewer than n were
  // processed.
  if (processed != n) return branches();
  // Stored as verified with nothing to check, since the loop over the atoms has already tested the
  // deleted lines. The copy has to be made before `order` is moved away.
  g.set_kept_order(std::make_shared<KeptOrder>(order, std::vector<AtomId>{}, true));
  return as_run(std::move(order));
}

}  // namespace

// Looks at direct successors only, and passes over one whose change is related, in either
// direction, to at least one deleter. If D deletes a line and E inserts after it, with neither
// depending on the other, the result is true; if E depends on D, that successor does not count.
bool has_concurrent_successor(const FileGraph& g, const AtomId& id, const Atom& atom, const AncestryOracle& oracle) {
  const SuccessorSet* succ = g.successors(Vertex{Vertex::Tag::Atom, id});
  if (succ == nullptr) return false;
  for (const auto& s : *succ) {
    if (!s.is_atom()) continue;
    const Atom* sa = g.atom(s.atom);
    if (sa == nullptr || !sa->alive()) continue;
    const Hash& c = s.atom.change;
    bool related = false;
    for (const auto& d : atom.deleters) {
      if (oracle.descends_from(d, c) || oracle.descends_from(c, d)) {
        related = true;
        break;
      }
    }
    if (!related) return true;
  }
  return false;
}

std::vector<Section> order(const FileGraph& g, const AncestryOracle& oracle, OrderPath* path) {
  auto start = timings::now_if_enabled();
  auto done = [&](OrderPath p, std::string_view label, std::vector<Section> r) {
    if (start) timings::add(label, timings::Clock::now() - *start);
    if (path != nullptr) *path = p;
    return r;
  };
  if (auto r = try_kept(g, oracle)) return done(OrderPath::KeptOrder, "graph: kept order", std::move(*r));
  if (auto r = try_chain(g)) return done(OrderPath::Chain, "graph: chain", std::move(*r));
  std::optional<detail::BranchedSet> branched;
  if (auto r = try_single(g, oracle, branched)) return done(OrderPath::SingleOrder, "graph: single order", std::move(*r));
  // `branched` is filled only when no deleted line is needed, so order_branched can reuse the set
  // without the oracle.
  if (branched) return done(OrderPath::General, "graph: general", detail::order_branched(std::move(*branched)));
  return done(OrderPath::General, "graph: general", order_general(g, oracle));
}

std::vector<AtomId> flatten_order(std::span<const Section> sections) {
  std::vector<AtomId> out;
  for (const auto& s : sections) {
    switch (s.kind) {
      case Section::Kind::Run:
        out.insert(out.end(), s.run.begin(), s.run.end());
        break;
      case Section::Kind::Conflict:
        for (const auto& side : s.sides) out.insert(out.end(), side.begin(), side.end());
        break;
      case Section::Kind::DeleteConflict:
        // The deleted lines are left out: run [A], sides [B] and [C], then deleted [D] with other
        // [E] flatten to A, B, C, E.
        out.insert(out.end(), s.other.begin(), s.other.end());
        break;
    }
  }
  return out;
}

}  // namespace vek::graph
