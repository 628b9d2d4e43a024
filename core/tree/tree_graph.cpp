#include "core/tree/tree_graph.hpp"

#include <algorithm>
#include <cstring>

#include "core/error/unreachable.hpp"
#include "core/util/parallel.hpp"
#include "core/util/little_endian.hpp"

namespace vek {

namespace {

bool alive_in(const CowMap<OpId, DeleterSet>& deleted, const OpId& op) {
  auto it = deleted.find(op);
  return it == deleted.end() || it->second.empty();
}

void insert_deleter(DeleterSet& set, const Hash& h) {
  auto it = std::lower_bound(set.begin(), set.end(), h);
  if (it == set.end() || *it != h) set.insert(it, h);
}

void refresh_in(CowMap<NodeId, OpSet>& alive, const NodeId& node, const OpId& op, bool is_alive) {
  if (is_alive) {
    alive[node].insert(op);
    return;
  }
  auto it = alive.find(node);
  if (it == alive.end()) return;
  it->second.remove(op);
  if (it->second.empty()) alive.erase(it);
}

}  // namespace

bool TreeTables::placement_alive(const OpId& op) const { return alive_in(deleted_placements, op); }
bool TreeTables::mode_alive(const OpId& op) const { return alive_in(deleted_modes, op); }

void TreeTables::store_placement(const OpId& op, Placement p) {
  placements_by_node[p.node].insert(op);
  auto it = placements.find(op);
  if (it != placements.end() && it->second.node != p.node) {
    // The op id now names another node: its old node must not list it as alive any more.
    refresh_in(alive_placements_by_node, it->second.node, op, false);
  }
  placements.insert_or_assign(op, std::move(p));
}

void TreeTables::store_mode(const OpId& op, ModeOp m) {
  modes_by_node[m.node].insert(op);
  auto it = modes.find(op);
  if (it != modes.end() && it->second.node != m.node) refresh_in(alive_modes_by_node, it->second.node, op, false);
  modes.insert_or_assign(op, m);
}

void TreeTables::add_placement_deleter(const OpId& op, const Hash& deleter) {
  insert_deleter(deleted_placements[op], deleter);
}

void TreeTables::add_mode_deleter(const OpId& op, const Hash& deleter) { insert_deleter(deleted_modes[op], deleter); }

void TreeTables::refresh_placement(const OpId& op) {
  auto it = placements.find(op);
  if (it == placements.end()) return;
  refresh_in(alive_placements_by_node, it->second.node, op, placement_alive(op));
}

void TreeTables::refresh_mode(const OpId& op) {
  auto it = modes.find(op);
  if (it == modes.end()) return;
  refresh_in(alive_modes_by_node, it->second.node, op, mode_alive(op));
}

void TreeTables::refresh_all() {
  alive_placements_by_node.clear();
  alive_modes_by_node.clear();
  // The two indexes are independent: a large tree builds them side by side.
  constexpr std::size_t kBytesPerOp = 64;
  util::parallel_invoke(
      (placements.size() + modes.size()) * kBytesPerOp,
      [&] {
        alive_placements_by_node.reserve(placements_by_node.size());
        for (const auto& [op, p] : placements)
          if (placement_alive(op)) alive_placements_by_node[p.node].insert(op);
      },
      [&] {
        alive_modes_by_node.reserve(modes_by_node.size());
        for (const auto& [op, m] : modes)
          if (mode_alive(op)) alive_modes_by_node[m.node].insert(op);
      });
}

TreeGraph::TreeGraph() { tables_.set(TreeTables{}); }

TreeGraph TreeGraph::from_index(std::shared_ptr<const TreeIndexBytes> bytes, std::optional<TreeView> view) {
  TreeGraph g;
  g.tables_.reset();
  g.index_ = std::move(bytes);
  if (view) g.view_.set(std::move(*view));
  return g;
}

TreeGraph TreeGraph::from_tables(TreeTables tables) {
  TreeGraph g;
  g.tables_.set(std::move(tables));
  return g;
}

const TreeTables& TreeGraph::tables() const {
  if (!index_) {
    if (auto* t = tables_.get()) return *t;
    VEK_UNREACHABLE("decoded just now");
  }
  return tables_.get_or_init([this] {
    auto t = tree::read_index_tables(index_->tables_bytes());
    if (!t) VEK_UNREACHABLE("a state index is checked against its hash when read: " + t.error().to_string());
    return std::move(*t);
  });
}

TreeTables& TreeGraph::tables_mut() {
  (void)tables();
  changed_since_index_ = true;
  auto* t = tables_.get_mut();
  if (!t) VEK_UNREACHABLE("decoded just now");
  return *t;
}

std::vector<std::pair<OpId, const Placement*>> TreeGraph::placements_of(const NodeId& node) const {
  const auto& t = tables();
  std::vector<std::pair<OpId, const Placement*>> out;
  auto it = t.alive_placements_by_node.find(node);
  if (it == t.alive_placements_by_node.end()) return out;
  out.reserve(it->second.size());
  for (const auto& op : it->second.ops()) {
    auto p = t.placements.find(op);
    if (p != t.placements.end()) out.emplace_back(op, &p->second);
  }
  return out;
}

std::vector<std::pair<OpId, Mode>> TreeGraph::modes_of(const NodeId& node) const {
  const auto& t = tables();
  std::vector<std::pair<OpId, Mode>> out;
  auto it = t.alive_modes_by_node.find(node);
  if (it == t.alive_modes_by_node.end()) return out;
  out.reserve(it->second.size());
  for (const auto& op : it->second.ops()) {
    auto m = t.modes.find(op);
    if (m != t.modes.end()) out.emplace_back(op, m->second.mode);
  }
  return out;
}

std::optional<std::pair<OpId, const Placement*>> TreeGraph::placement(const OpId& op) const {
  const auto& t = tables();
  auto it = t.placements.find(op);
  if (it == t.placements.end()) return std::nullopt;
  return std::pair<OpId, const Placement*>{op, &it->second};
}

std::optional<std::pair<OpId, Mode>> TreeGraph::mode_op(const OpId& op) const {
  const auto& t = tables();
  auto it = t.modes.find(op);
  if (it == t.modes.end()) return std::nullopt;
  return std::pair<OpId, Mode>{op, it->second.mode};
}

bool TreeGraph::placement_alive(const OpId& op) const { return tables().placement_alive(op); }
bool TreeGraph::mode_alive(const OpId& op) const { return tables().mode_alive(op); }

namespace {

// The introducer block of a state index: a count, then each node's 16-byte id and its
// introducer's 32-byte hash. Every writer lists the nodes strictly increasing; one pass checks
// that before a node is searched for by bisection, so a few lookups (a snapshot's dependencies)
// need no map of every node.
constexpr std::size_t kIntroducerEntry = 48;

std::uint32_t introducer_count(ByteView block) { return load_u32le(block.data()); }

// The block is handed to `pass` a stretch at a time as the test reads through it, every byte
// once: a large tree's block (4 MB on Linux) is never resident whole for a test that asks of
// a few nodes afterwards.
bool introducers_in_order(ByteView block, const std::function<void(ByteView)>& pass) {
  constexpr std::size_t kPassEvery = std::size_t{1} << 20;
  std::size_t from = 0;
  auto hand_on = [&](std::size_t to) {
    if (pass && to > from) pass(block.subspan(from, to - from));
    from = to;
  };
  bool ordered = block.size() >= 4;
  const std::uint64_t n = ordered ? introducer_count(block) : 0;
  ordered = ordered && n * kIntroducerEntry <= block.size() - 4;
  const std::uint8_t* p = block.data() + 4;
  for (std::uint64_t i = 1; ordered && i < n; ++i) {
    ordered = std::memcmp(p, p + kIntroducerEntry, 16) < 0;
    p += kIntroducerEntry;
    // Everything before the entry at `p` is read for the last time.
    const auto at = static_cast<std::size_t>(p - block.data());
    if (at - from >= kPassEvery) hand_on(at);
  }
  hand_on(block.size());
  return ordered;
}

// In a block `introducers_in_order` accepted.
std::optional<Hash> search_introducer(ByteView block, const NodeId& node) {
  const std::uint8_t* first = block.data() + 4;
  std::size_t lo = 0, hi = introducer_count(block);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint8_t* p = first + mid * kIntroducerEntry;
    const int c = std::memcmp(p, node.view().data(), 16);
    if (c == 0) {
      Hash h;
      std::memcpy(h.bytes.data(), p + 16, 32);
      return h;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Hash> TreeGraph::introducer(const NodeId& node) const {
  if (index_ && !tables_.ready()) {
    // An empty map stands for a block searched in place.
    const auto& only = introducers_only_.get_or_init([this] {
      // The test of order reads the whole block (4 MB on a large tree, for a snapshot that
      // asks of a few nodes): its pages go back as it reads, and a search faults in a few again.
      const bool in_order = introducers_in_order(index_->introducer_bytes(), index_->let_go);
      HashMap<NodeId, Hash> out;
      if (!in_order) {
        auto m = tree::read_index_introducers(index_->introducer_bytes());
        if (!m) VEK_UNREACHABLE("a state index is checked against its hash when read");
        out = std::move(*m);
        if (index_->let_go) index_->let_go(index_->introducer_bytes());
      }
      return out;
    });
    if (only.empty()) return search_introducer(index_->introducer_bytes(), node);
    auto it = only.find(node);
    if (it == only.end()) return std::nullopt;
    return it->second;
  }
  const auto& t = tables();
  auto it = t.introducers.find(node);
  if (it == t.introducers.end()) return std::nullopt;
  return it->second;
}

std::optional<NodeKind> TreeGraph::kind_of(const NodeId& node) const {
  if (node.is_zero()) return NodeKind::Dir;
  const auto& t = tables();
  auto it = t.nodes.find(node);
  if (it == t.nodes.end()) return std::nullopt;
  return it->second;
}

ModeLookup TreeGraph::mode_of(const NodeId& node) const {
  auto ms = modes_of(node);
  if (ms.empty()) return {};
  for (std::size_t i = 1; i < ms.size(); ++i)
    if (!(ms[i].second == ms[0].second)) return {ModeLookup::Kind::Conflicting, {}, {}};
  // Ascending op order: the last is the greatest.
  return {ModeLookup::Kind::One, ms.back().first, ms.back().second};
}

PlacementsByName TreeGraph::placements_by_name() const {
  const auto& t = tables();
  PlacementsByName out;
  for (const auto& [op, p] : t.placements) {
    auto kind = t.nodes.find(p.node);
    if (kind == t.nodes.end() || kind->second != NodeKind::Dir) continue;
    if (t.placement_alive(op)) continue;
    if (t.alive_placements_by_node.contains(p.node)) continue;
    PlaceKey key{p.parent, p.name};
    auto it = out.find(key);
    if (it == out.end())
      out.emplace(std::move(key), std::pair{p.node, op});
    else if (it->second.second < op)
      it->second = {p.node, op};
  }
  return out;
}

ByteView TreeGraph::stored_view_block() const {
  if (!index_ || changed_since_index_ || !index_->owner) return {};
  return index_->owned_view;
}

const TreeView& TreeGraph::view() const {
  return view_.get_or_init([this] {
    const ByteView stored = stored_view_block();
    if (!stored.empty() && index_->decode_view)
      if (auto v = index_->decode_view(stored)) return std::move(*v);
    return tree::flatten(*this);
  });
}

void TreeGraph::view_before_change() {
  if (view_.ready()) return;
  // Only a stored view is taken: a graph read without one (a tree with problems) is flattened
  // when asked, as before, and its tables stay undecoded until then.
  const ByteView stored = stored_view_block();
  if (stored.empty() || !index_->decode_view) return;
  if (auto v = index_->decode_view(stored)) view_.set(std::move(*v));
}

}  // namespace vek
