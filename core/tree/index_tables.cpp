// The tree tables as a state index stores them: little-endian counts, fixed-size ids and
// length-prefixed texts. Counts are checked against the bytes left before anything is read.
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
