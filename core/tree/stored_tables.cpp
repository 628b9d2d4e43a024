// Tree tables read and cut where they lie. The block holds, in order: the nodes (id, kind), the
// introducers (id, change), the placements (op, node, parent, name), the modes (op, node, bits)
// and the deleters of placements and of modes (op, count, changes). One walk checks it as the
// full decode does and notes where each table starts.
#include "core/tree/stored_tables.hpp"

#include <algorithm>
#include <cstring>

#include "core/tree/stored_fields.hpp"
#include "core/util/little_endian.hpp"
#include "core/util/utf8.hpp"

namespace vek::tree {

namespace {

constexpr std::size_t kNode = 17, kIntroducer = 48, kPlacementHead = 72, kMode = 53, kOp = 36;

struct Layout {
  std::uint32_t nodes = 0, introducers = 0, placements = 0, modes = 0;
  std::size_t nodes_at = 0, introducers_at = 0, placements_at = 0, modes_at = 0;
  std::size_t deleted_at[2] = {0, 0};
};

using stored::hash_at;
using stored::node_at;
using stored::good_name;

OpId op_at(const std::uint8_t* p) { return OpId{hash_at(p), load_u32le(p + 32)}; }

// A count of entries of at least `min_size` bytes each, checked against what is left.
bool count_at(ByteView b, std::size_t& pos, std::size_t min_size, std::uint32_t& n) {
  if (b.size() - pos < 4) return false;
  n = load_u32le(b.data() + pos);
  pos += 4;
  return std::uint64_t{n} * min_size <= b.size() - pos;
}

// The size of the placement at `pos`, whose head fits; 0 when its name does not.
std::size_t placement_size(ByteView b, std::size_t pos) {
  const std::uint32_t len = load_u32le(b.data() + pos + 68);
  if (len > b.size() - pos - kPlacementHead) return 0;
  return kPlacementHead + len;
}

// The size of the deleter entry at `pos`; 0 when it does not fit.
std::size_t deleted_size(ByteView b, std::size_t pos) {
  if (b.size() - pos < kOp + 4) return 0;
  const std::uint64_t k = load_u32le(b.data() + pos + kOp);
  if (k * 32 > b.size() - pos - kOp - 4) return 0;
  return kOp + 4 + static_cast<std::size_t>(k) * 32;
}

// Hands a walk's stretch of a block to `passed` a mebibyte or more at a time, and the rest at
// its end: a large tree's tables are read once from end to end, and the pages behind need not
// stay resident.
class PassAsRead {
 public:
  PassAsRead(ByteView block, const std::function<void(ByteView)>& passed, std::size_t from)
      : block_(block), passed_(passed), from_(from) {}
  void at(const std::uint8_t* p) {
    constexpr std::size_t kEvery = std::size_t{1} << 20;
    const auto pos = static_cast<std::size_t>(p - block_.data());
    if (passed_ && pos >= from_ + kEvery) give(pos);
  }
  void finish(std::size_t pos) {
    if (passed_ && pos > from_) give(pos);
  }

 private:
  void give(std::size_t pos) {
    passed_(block_.subspan(from_, pos - from_));
    from_ = pos;
  }
  ByteView block_;
  const std::function<void(ByteView)>& passed_;
  std::size_t from_;
};

// The sections of the block, every entry checked as the full decode checks it; `passed` as
// PassAsRead gives it.
std::optional<Layout> layout_of(ByteView b, const std::function<void(ByteView)>& passed = {}) {
  Layout l;
  std::size_t pos = 0;
  PassAsRead pass(b, passed, 0);
  if (!count_at(b, pos, kNode, l.nodes)) return std::nullopt;
  l.nodes_at = pos;
  for (std::uint32_t i = 0; i < l.nodes; ++i, pos += kNode) {
    if (b[pos + 16] > 3) return std::nullopt;
    pass.at(b.data() + pos);
  }
  if (!count_at(b, pos, kIntroducer, l.introducers)) return std::nullopt;
  l.introducers_at = pos;
  pos += std::size_t{l.introducers} * kIntroducer;
  if (!count_at(b, pos, kPlacementHead, l.placements)) return std::nullopt;
  l.placements_at = pos;
  for (std::uint32_t i = 0; i < l.placements; ++i) {
    if (b.size() - pos < kPlacementHead) return std::nullopt;
    const std::size_t size = placement_size(b, pos);
    if (size == 0 || !good_name(b.subspan(pos + kPlacementHead, size - kPlacementHead))) return std::nullopt;
    pos += size;
    pass.at(b.data() + pos);
  }
  if (!count_at(b, pos, kMode, l.modes)) return std::nullopt;
  l.modes_at = pos;
  for (std::uint32_t i = 0; i < l.modes; ++i, pos += kMode)
    if (!Mode::from_bits(b[pos + kMode - 1])) return std::nullopt;
  for (std::size_t& at : l.deleted_at) {
    std::uint32_t n = 0;
    if (!count_at(b, pos, kOp + 4, n)) return std::nullopt;
    at = pos - 4;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t size = deleted_size(b, pos);
      if (size == 0) return std::nullopt;
      pos += size;
      pass.at(b.data() + pos);
    }
  }
  if (pos != b.size()) return std::nullopt;
  pass.finish(pos);
  return l;
}

// Each placement of a checked block in turn: its bytes, its op and the ids that follow.
template <class Visit>
void each_placement(ByteView b, const Layout& l, const Visit& visit) {
  std::size_t pos = l.placements_at;
  for (std::uint32_t i = 0; i < l.placements; ++i) {
    const std::size_t size = placement_size(b, pos);
    visit(b.subspan(pos, size));
    pos += size;
  }
}

// Each deleter entry of one of the two tables of a checked block.
template <class Visit>
void each_deleted(ByteView b, std::size_t at, const Visit& visit) {
  const std::uint32_t n = load_u32le(b.data() + at);
  std::size_t pos = at + 4;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t size = deleted_size(b, pos);
    visit(b.subspan(pos, size));
    pos += size;
  }
}

DeleterSet deleters_of(ByteView entry) {
  DeleterSet set;
  const std::uint32_t k = load_u32le(entry.data() + kOp);
  set.reserve(k);
  for (std::uint32_t j = 0; j < k; ++j) set.push_back(hash_at(entry.data() + kOp + 4 + std::size_t{j} * 32));
  hash::sort_unique_in_place(set);
  return set;
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void append_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A table copied entry by entry, those `keep` refuses left out, its count written last.
class TableCopy {
 public:
  explicit TableCopy(Bytes& out) : out_(out), count_at_(out.size()) { append_u32(out_, 0); }
  void add(ByteView entry) {
    append(out_, entry);
    ++count_;
  }
  void finish() { put_u32(out_, count_at_, count_); }

 private:
  Bytes& out_;
  std::size_t count_at_;
  std::uint32_t count_ = 0;
};

void copy_deleted(ByteView b, std::size_t at, const HashMap<OpId, std::vector<Hash>>& cut, Bytes& out) {
  TableCopy copy(out);
  each_deleted(b, at, [&](ByteView entry) {
    auto it = cut.empty() ? cut.end() : cut.find(op_at(entry.data()));
    if (it == cut.end()) return copy.add(entry);
    DeleterSet kept;
    for (const Hash& h : deleters_of(entry))
      if (std::find(it->second.begin(), it->second.end(), h) == it->second.end()) kept.push_back(h);
    // Only a deleter makes an entry.
    if (kept.empty()) return;
    Bytes rewritten(entry.begin(), entry.begin() + kOp);
    append_u32(rewritten, static_cast<std::uint32_t>(kept.size()));
    for (const Hash& h : kept) append(rewritten, h.view());
    copy.add(rewritten);
  });
  copy.finish();
}

}  // namespace

std::optional<TreeTables> stored_tables_part(ByteView block, const HashSet<NodeId>& nodes,
                                             const HashSet<OpId>& placement_ops, const HashSet<OpId>& mode_ops) {
  auto l = layout_of(block);
  if (!l) return std::nullopt;
  HashSet<NodeId> wanted = nodes;
  if (!placement_ops.empty())
    each_placement(block, *l, [&](ByteView p) {
      if (placement_ops.contains(op_at(p.data()))) wanted.insert(node_at(p.data() + kOp));
    });
  for (std::uint32_t i = 0; i < l->modes && !mode_ops.empty(); ++i) {
    const std::uint8_t* p = block.data() + l->modes_at + std::size_t{i} * kMode;
    if (mode_ops.contains(op_at(p))) wanted.insert(node_at(p + kOp));
  }

  TreeTables t;
  for (std::uint32_t i = 0; i < l->nodes; ++i) {
    const std::uint8_t* p = block.data() + l->nodes_at + std::size_t{i} * kNode;
    if (NodeId n = node_at(p); wanted.contains(n)) t.nodes.insert_or_assign(n, static_cast<NodeKind>(p[16]));
  }
  for (std::uint32_t i = 0; i < l->introducers; ++i) {
    const std::uint8_t* p = block.data() + l->introducers_at + std::size_t{i} * kIntroducer;
    if (NodeId n = node_at(p); wanted.contains(n)) t.introducers.insert_or_assign(n, hash_at(p + 16));
  }
  each_placement(block, *l, [&](ByteView p) {
    NodeId n = node_at(p.data() + kOp);
    if (!wanted.contains(n)) return;
    t.store_placement(op_at(p.data()),
                      Placement{std::string(as_text(p.subspan(kPlacementHead))), n, node_at(p.data() + kOp + 16)});
  });
  for (std::uint32_t i = 0; i < l->modes; ++i) {
    const std::uint8_t* p = block.data() + l->modes_at + std::size_t{i} * kMode;
    if (NodeId n = node_at(p + kOp); wanted.contains(n)) t.store_mode(op_at(p), ModeOp{n, *Mode::from_bits(p[kMode - 1])});
  }
  each_deleted(block, l->deleted_at[0], [&](ByteView entry) {
    const OpId op = op_at(entry.data());
    if (t.placements.contains(op) || placement_ops.contains(op)) t.deleted_placements.insert_or_assign(op, deleters_of(entry));
  });
  each_deleted(block, l->deleted_at[1], [&](ByteView entry) {
    const OpId op = op_at(entry.data());
    if (t.modes.contains(op) || mode_ops.contains(op)) t.deleted_modes.insert_or_assign(op, deleters_of(entry));
  });
  t.refresh_all();
  return t;
}

std::optional<StoredTables> stored_tables_without(ByteView block, const StoredCut& cut,
                                                  const std::function<void(ByteView)>& passed) {
  auto l = layout_of(block);
  if (!l) return std::nullopt;
  std::size_t passed_to = 0;
  auto pass_to = [&](std::size_t to) {
    if (passed && to > passed_to) passed(block.subspan(passed_to, to - passed_to));
    passed_to = std::max(passed_to, to);
  };
  StoredTables out;
  // The cut is a few entries of a large block: at most the block's size.
  out.tables.reserve(block.size());
  {
    TableCopy copy(out.tables);
    for (std::uint32_t i = 0; i < l->nodes; ++i) {
      const ByteView entry = block.subspan(l->nodes_at + std::size_t{i} * kNode, kNode);
      if (!cut.nodes.contains(node_at(entry.data()))) copy.add(entry);
    }
    copy.finish();
  }
  pass_to(l->introducers_at);
  const std::size_t introducers_from = out.tables.size();
  {
    TableCopy copy(out.tables);
    for (std::uint32_t i = 0; i < l->introducers; ++i) {
      const ByteView entry = block.subspan(l->introducers_at + std::size_t{i} * kIntroducer, kIntroducer);
      if (!cut.nodes.contains(node_at(entry.data()))) copy.add(entry);
    }
    copy.finish();
  }
  // The introducer block is the tables' own introducer table, copied.
  out.introducers.assign(out.tables.begin() + static_cast<std::ptrdiff_t>(introducers_from), out.tables.end());
  pass_to(l->placements_at);
  {
    TableCopy copy(out.tables);
    each_placement(block, *l, [&](ByteView p) {
      if (cut.placements.empty() || !cut.placements.contains(op_at(p.data()))) copy.add(p);
    });
    copy.finish();
  }
  pass_to(l->modes_at);
  {
    TableCopy copy(out.tables);
    for (std::uint32_t i = 0; i < l->modes; ++i) {
      const ByteView entry = block.subspan(l->modes_at + std::size_t{i} * kMode, kMode);
      if (cut.modes.empty() || !cut.modes.contains(op_at(entry.data()))) copy.add(entry);
    }
    copy.finish();
  }
  copy_deleted(block, l->deleted_at[0], cut.placement_deleters, out.tables);
  copy_deleted(block, l->deleted_at[1], cut.mode_deleters, out.tables);
  pass_to(block.size());
  return out;
}

std::optional<StoredNodeOps> stored_ops_of(ByteView block, const NodeId& node,
                                           const std::function<void(ByteView)>& passed) {
  auto l = layout_of(block, passed);
  if (!l) return std::nullopt;
  StoredNodeOps out;
  const std::uint8_t* wanted = node.bytes.data();
  PassAsRead placements(block, passed, l->placements_at);
  const std::uint8_t* placements_end = block.data() + l->placements_at;
  each_placement(block, *l, [&](ByteView entry) {
    if (std::memcmp(entry.data() + kOp, wanted, 16) == 0) out.placements.push_back(op_at(entry.data()));
    placements.at(entry.data());
    placements_end = entry.data() + entry.size();
  });
  placements.finish(static_cast<std::size_t>(placements_end - block.data()));
  for (std::uint32_t i = 0; i < l->modes; ++i) {
    const std::uint8_t* p = block.data() + l->modes_at + std::size_t{i} * kMode;
    if (std::memcmp(p + kOp, wanted, 16) == 0) out.modes.push_back(op_at(p));
  }
  std::sort(out.placements.begin(), out.placements.end());
  std::sort(out.modes.begin(), out.modes.end());
  for (int t = 0; t < 2; ++t) {
    const std::vector<OpId>& ops = t == 0 ? out.placements : out.modes;
    if (ops.empty()) continue;
    PassAsRead deleted(block, passed, l->deleted_at[t]);
    const std::uint8_t* deleted_end = block.data() + l->deleted_at[t];
    each_deleted(block, l->deleted_at[t], [&](ByteView entry) {
      deleted.at(entry.data());
      deleted_end = entry.data() + entry.size();
      if (!std::binary_search(ops.begin(), ops.end(), op_at(entry.data()))) return;
      for (const Hash& h : deleters_of(entry)) out.deleters.push_back(h);
    });
    deleted.finish(static_cast<std::size_t>(deleted_end - block.data()));
  }
  hash::sort_unique_in_place(out.deleters);
  return out;
}

}  // namespace vek::tree
