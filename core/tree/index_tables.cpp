// The tree tables as a state index stores them: little-endian counts, fixed-size ids and
// length-prefixed texts. Counts are checked against the bytes left before anything is read.
#include <algorithm>
#include <cstring>

#include "core/cbor/cbor.hpp"
#include "core/error/try.hpp"
#include "core/tree/tree_graph.hpp"
#include "core/util/parallel.hpp"
#include "core/util/utf8.hpp"

namespace vek::tree {

namespace {

using objects::ObjResult;
using objects::schema_error;

struct Cursor {
  ByteView b;
  std::size_t pos = 0;
  std::size_t left() const { return b.size() - pos; }

  ObjResult<std::uint32_t> u32() {
    if (left() < 4) return schema_error("index: truncated");
    std::uint32_t v = std::uint32_t(b[pos]) | std::uint32_t(b[pos + 1]) << 8 | std::uint32_t(b[pos + 2]) << 16 |
                      std::uint32_t(b[pos + 3]) << 24;
    pos += 4;
    return v;
  }
  // A count of entries of at least `min_size` bytes each.
  ObjResult<std::uint32_t> count(std::size_t min_size) {
    auto n = u32();
    if (!n) return n;
    if (static_cast<std::uint64_t>(*n) * min_size > left()) return schema_error("index: truncated");
    return n;
  }
  ObjResult<std::uint8_t> byte() {
    if (left() < 1) return schema_error("index: truncated");
    return b[pos++];
  }
  template <std::size_t N>
  ObjResult<std::array<std::uint8_t, N>> fixed() {
    if (left() < N) return schema_error("index: truncated");
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), b.data() + pos, N);
    pos += N;
    return out;
  }
  ObjResult<NodeId> node() {
    auto a = fixed<16>();
    if (!a) return std::unexpected(a.error());
    return NodeId::from(*a);
  }
  ObjResult<Hash> hash() {
    auto a = fixed<32>();
    if (!a) return std::unexpected(a.error());
    return Hash{*a};
  }
  ObjResult<OpId> op() {
    auto h = hash();
    if (!h) return std::unexpected(h.error());
    auto i = u32();
    if (!i) return std::unexpected(i.error());
    return OpId{*h, *i};
  }
  ObjResult<std::string> text() {
    auto n = u32();
    if (!n) return std::unexpected(n.error());
    if (*n > left()) return schema_error("index: truncated");
    ByteView s = b.subspan(pos, *n);
    if (!utf8::is_valid(s)) return schema_error("index: text is not UTF-8");
    pos += *n;
    return std::string(as_text(s));
  }
};

ObjResult<void> read_deleted(Cursor& c, HashMap<OpId, DeleterSet>& into) {
  VEK_TRY(auto n, c.count(36 + 4));
  for (std::uint32_t i = 0; i < n; ++i) {
    VEK_TRY(auto op, c.op());
    VEK_TRY(auto k, c.count(32));
    DeleterSet set;
    for (std::uint32_t j = 0; j < k; ++j) {
      VEK_TRY(auto h, c.hash());
      set.push_back(h);
    }
    hash::sort_unique_in_place(set);
    into.insert_or_assign(op, std::move(set));
  }
  return {};
}

// Reads bytes a Cursor has checked already: nothing here can fail.
struct Raw {
  ByteView b;
  std::size_t pos = 0;

  std::uint32_t u32() {
    std::uint32_t v = std::uint32_t(b[pos]) | std::uint32_t(b[pos + 1]) << 8 | std::uint32_t(b[pos + 2]) << 16 |
                      std::uint32_t(b[pos + 3]) << 24;
    pos += 4;
    return v;
  }
  std::uint8_t byte() { return b[pos++]; }
  NodeId node() {
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), b.data() + pos, 16);
    pos += 16;
    return NodeId::from(a);
  }
  Hash hash() {
    Hash h;
    std::memcpy(h.bytes.data(), b.data() + pos, 32);
    pos += 32;
    return h;
  }
  OpId op() {
    const Hash h = hash();
    return OpId{h, u32()};
  }
  std::string text() {
    const std::uint32_t n = u32();
    std::string out(as_text(b.subspan(pos, n)));
    pos += n;
    return out;
  }
};

// Below this many entries in all, the tables are filled one after the other.
constexpr std::size_t kParallelFrom = 16384;

}  // namespace

ObjResult<TreeTables> read_index_tables(ByteView block) {
  // One pass checks the whole block, in order, and notes where each table's entries start;
  // then the tables are filled side by side from bytes known good. A large tree spends its
  // time in the tables' allocations, not in reading.
  Cursor c{block};
  TreeTables t;

  VEK_TRY(auto nodes, c.count(17));
  const std::size_t nodes_at = c.pos;
  for (std::uint32_t i = 0; i < nodes; ++i) {
    VEK_TRY(auto node, c.node());
    (void)node;
    VEK_TRY(auto kind, c.byte());
    if (kind > 3) return schema_error("unknown node kind " + std::to_string(kind));
  }
  VEK_TRY(auto intros, c.count(48));
  const std::size_t intros_at = c.pos;
  c.pos += std::size_t{intros} * 48;  // the count was checked against the bytes left
  VEK_TRY(auto placements, c.count(36 + 16 + 16 + 4));
  const std::size_t placements_at = c.pos;
  for (std::uint32_t i = 0; i < placements; ++i) {
    VEK_TRY(auto op, c.op());
    (void)op;
    VEK_TRY(auto node, c.node());
    (void)node;
    VEK_TRY(auto parent, c.node());
    (void)parent;
    VEK_TRY(auto name, c.text());
    if (auto ok = objects::check_placement_name(name); !ok) return std::unexpected(ok.error());
  }
  VEK_TRY(auto modes, c.count(36 + 16 + 1));
  const std::size_t modes_at = c.pos;
  for (std::uint32_t i = 0; i < modes; ++i) {
    VEK_TRY(auto op, c.op());
    (void)op;
    VEK_TRY(auto node, c.node());
    (void)node;
    VEK_TRY(auto bits, c.byte());
    VEK_TRY(auto mode, Mode::from_bits(bits));
    (void)mode;
  }
  if (auto r = read_deleted(c, t.deleted_placements); !r) return std::unexpected(r.error());
  if (auto r = read_deleted(c, t.deleted_modes); !r) return std::unexpected(r.error());
  if (c.pos != block.size()) return schema_error("state index: tree maps");

  // Sized from the counts (each checked against the bytes): a large tree would otherwise
  // rehash every table many times over while it is filled.
  auto fill_nodes = [&] {
    Raw r{block, nodes_at};
    t.nodes.reserve(nodes);
    for (std::uint32_t i = 0; i < nodes; ++i) {
      const NodeId node = r.node();
      t.nodes.insert_or_assign(node, static_cast<NodeKind>(r.byte()));
    }
    r.pos = intros_at;
    t.introducers.reserve(intros);
    for (std::uint32_t i = 0; i < intros; ++i) {
      const NodeId node = r.node();
      t.introducers.insert_or_assign(node, r.hash());
    }
  };
  auto fill_placements = [&] {
    Raw r{block, placements_at};
    t.placements.reserve(placements);
    t.placements_by_node.reserve(nodes);
    for (std::uint32_t i = 0; i < placements; ++i) {
      const OpId op = r.op();
      const NodeId node = r.node();
      const NodeId parent = r.node();
      t.store_placement(op, Placement{r.text(), node, parent});
    }
  };
  auto fill_modes = [&] {
    Raw r{block, modes_at};
    t.modes.reserve(modes);
    t.modes_by_node.reserve(nodes);
    for (std::uint32_t i = 0; i < modes; ++i) {
      const OpId op = r.op();
      const NodeId node = r.node();
      t.store_mode(op, ModeOp{node, *Mode::from_bits(r.byte())});
    }
  };
  const std::size_t tables = std::size_t{nodes} + intros + placements + modes;
  if (tables < kParallelFrom) {
    fill_nodes();
    fill_placements();
    fill_modes();
  } else {
    util::parallel_for(0, 3, [&](int i) { i == 0 ? fill_nodes() : i == 1 ? fill_placements() : fill_modes(); });
  }
  t.refresh_all();
  return t;
}

ObjResult<HashMap<NodeId, Hash>> read_index_introducers(ByteView block) {
  Cursor c{block};
  VEK_TRY(auto n, c.count(48));
  HashMap<NodeId, Hash> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    VEK_TRY(auto node, c.node());
    VEK_TRY(auto h, c.hash());
    out.insert_or_assign(node, h);
  }
  return out;
}

}  // namespace vek::tree

namespace vek::tree {

namespace {

// One placement record of the tables, its name viewed in the index bytes.
struct RawPlacement {
  OpId op;
  NodeId node{};
  NodeId parent{};
  std::string_view name;
};

// Reads the next placement record; none for bytes the full decode would refuse.
std::optional<RawPlacement> next_placement(Cursor& c) {
  auto op = c.op();
  auto node = c.node();
  auto parent = c.node();
  auto len = c.u32();
  if (!op || !node || !parent || !len || *len > c.left()) return std::nullopt;
  const ByteView raw = c.b.subspan(c.pos, *len);
  c.pos += *len;
  const std::string_view name = as_text(raw);
  if (!utf8::is_valid(raw) || !objects::check_placement_name(name)) return std::nullopt;
  return RawPlacement{*op, *node, *parent, name};
}

}  // namespace

std::optional<TreeEntries> index_entries_within(ByteView block, const std::function<bool(const Hash&)>& within,
                                                std::span<const NodeId> nodes) {
  // One answer per change: most ops of a large tree come from a few changes.
  std::optional<Hash> last;
  bool last_within = false;
  auto is_within = [&](const Hash& h) {
    if (!last || *last != h) {
      last = h;
      last_within = within(h);
    }
    return last_within;
  };

  Cursor c{block};
  // The nodes come first but are read once the introducers are known.
  auto node_count = c.count(17);
  if (!node_count) return std::nullopt;
  Cursor node_cursor{block, c.pos};
  c.pos += static_cast<std::size_t>(*node_count) * 17;

  // The tables are written sorted by node, which lets the nodes be matched with their
  // introducers in one merge; bytes in another order are left to the full decode.
  auto intro_count = c.count(48);
  if (!intro_count) return std::nullopt;
  Cursor intro_cursor{block, c.pos};
  c.pos += static_cast<std::size_t>(*intro_count) * 48;
  std::vector<NodeId> named(nodes.begin(), nodes.end());
  std::sort(named.begin(), named.end());
  // Cutting back needs every node's introducer. Of the nodes it keeps (introduced within),
  // the directories are what a path climbs through and the named ones get their kind; the
  // nodes introduced outside are few and make ops within on them ambiguous.
  std::vector<NodeId> dirs;
  std::vector<NodeId> outside;
  HashMap<NodeId, NodeKind> kinds;
  std::optional<NodeId> prev_node, prev_intro;
  std::uint32_t intros_read = 0;
  for (std::uint32_t i = 0; i < *node_count; ++i) {
    auto node = node_cursor.node();
    auto kind = node_cursor.byte();
    if (!node || !kind || *kind > 3) return std::nullopt;
    if (prev_node && !(*prev_node < *node)) return std::nullopt;
    prev_node = *node;
    bool found = false, intro_within = false;
    while (intros_read < *intro_count) {
      auto n = intro_cursor.node();
      auto h = intro_cursor.hash();
      if (!n || !h) return std::nullopt;
      ++intros_read;
      if (prev_intro && !(*prev_intro < *n)) return std::nullopt;
      prev_intro = *n;
      const bool w = is_within(*h);
      if (!w) outside.push_back(*n);
      if (*n == *node) {
        found = true;
        intro_within = w;
        break;
      }
      if (*node < *n) return std::nullopt;  // the node has no introducer
    }
    if (!found) return std::nullopt;
    if (!intro_within) continue;
    if (std::binary_search(named.begin(), named.end(), *node))
      kinds.insert_or_assign(*node, static_cast<NodeKind>(*kind));
    if (static_cast<NodeKind>(*kind) == NodeKind::Dir) dirs.push_back(*node);
  }
  while (intros_read < *intro_count) {
    auto n = intro_cursor.node();
    auto h = intro_cursor.hash();
    if (!n || !h) return std::nullopt;
    ++intros_read;
    if (prev_intro && !(*prev_intro < *n)) return std::nullopt;
    prev_intro = *n;
    if (!is_within(*h)) outside.push_back(*n);
  }
  auto is_dir = [&](const NodeId& n) { return std::binary_search(dirs.begin(), dirs.end(), n); };
  // An op within about a node introduced outside: the cut cannot tell which change made it.
  auto consistent = [&](const NodeId& node) {
    return outside.empty() || !std::binary_search(outside.begin(), outside.end(), node);
  };

  // The placements of the named nodes and of directories, kept by node; the section is read
  // again below for the clashes.
  auto placement_count = c.count(36 + 16 + 16 + 4);
  if (!placement_count) return std::nullopt;
  const std::size_t placements_at = c.pos;
  HashMap<NodeId, std::vector<RawPlacement>> placed;
  for (std::uint32_t i = 0; i < *placement_count; ++i) {
    auto p = next_placement(c);
    if (!p) return std::nullopt;
    if (!is_within(p->op.change)) continue;
    if (!consistent(p->node)) return std::nullopt;
    if (is_dir(p->node) || std::binary_search(named.begin(), named.end(), p->node)) placed[p->node].push_back(*p);
  }
  auto mode_count = c.count(36 + 16 + 1);
  if (!mode_count) return std::nullopt;
  for (std::uint32_t i = 0; i < *mode_count; ++i) {
    auto op = c.op();
    auto node = c.node();
    auto bits = c.byte();
    if (!op || !node || !bits || !Mode::from_bits(*bits)) return std::nullopt;
    if (is_within(op->change) && !consistent(*node)) return std::nullopt;
  }
  // A placement is dead in the cut when a change within deleted it.
  HashSet<OpId> dead;
  for (int section = 0; section < 2; ++section) {
    auto n = c.count(36 + 4);
    if (!n) return std::nullopt;
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto op = c.op();
      if (!op) return std::nullopt;
      auto k = c.count(32);
      if (!k) return std::nullopt;
      bool deleted = false;
      for (std::uint32_t j = 0; j < *k; ++j) {
        auto h = c.hash();
        if (!h) return std::nullopt;
        deleted = deleted || is_within(*h);
      }
      if (section == 0 && deleted) dead.insert(*op);
    }
  }
  if (c.pos != block.size()) return std::nullopt;
  auto alive_of = [&](const NodeId& node) {
    std::vector<const RawPlacement*> out;
    if (auto it = placed.find(node); it != placed.end())
      for (const RawPlacement& p : it->second)
        if (!dead.contains(p.op)) out.push_back(&p);
    return out;
  };

  // Each node climbs to the root through single placements under directories; every
  // (parent, name) passed on the way must hold that node alone, checked below.
  struct Step {
    NodeId parent{};
    std::string_view name;
    NodeId node{};
  };
  std::vector<Step> steps;
  TreeEntries out;
  for (const NodeId& start : nodes) {
    if (start.is_zero()) continue;
    const auto first = alive_of(start);
    if (first.empty()) continue;
    std::vector<std::string_view> names;
    std::vector<NodeId> climbed{start};
    NodeId cur = start;
    for (auto here = first;; here = alive_of(cur)) {
      if (here.size() != 1) return std::nullopt;
      const RawPlacement& p = *here.front();
      if (is_reserved_name(p.name) || p.name.find(".vek-conflict-") != std::string_view::npos) return std::nullopt;
      steps.push_back({p.parent, p.name, cur});
      names.push_back(p.name);
      if (p.parent.is_zero()) break;
      if (std::find(climbed.begin(), climbed.end(), p.parent) != climbed.end()) return std::nullopt;
      if (!is_dir(p.parent)) return std::nullopt;
      climbed.push_back(p.parent);
      cur = p.parent;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!path.empty()) path += '/';
      path += *it;
    }
    const auto kind = kinds.find(start);
    TreeEntry e{path, start, kind != kinds.end() ? kind->second : NodeKind::File, Mode{}, std::nullopt, first.front()->op};
    out.insert_or_assign(std::move(path), std::move(e));
  }
  if (steps.empty()) return out;
  HashSet<NodeId> parents;
  for (const Step& st : steps) parents.insert(st.parent);
  Cursor again{block, placements_at};
  for (std::uint32_t i = 0; i < *placement_count; ++i) {
    auto p = next_placement(again);
    if (!p) return std::nullopt;
    if (!parents.contains(p->parent) || !is_within(p->op.change) || dead.contains(p->op)) continue;
    for (const Step& st : steps)
      if (st.parent == p->parent && st.name == p->name && st.node != p->node) return std::nullopt;
  }
  return out;
}

}  // namespace vek::tree
