// The tree tables as a state index stores them: little-endian counts, fixed-size ids and
// length-prefixed texts. Counts are checked against the bytes left before anything is read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/cbor/cbor.hpp"
#include "core/error/try.hpp"
#include "core/tree/index_entries.hpp"
#include "core/tree/tree_graph.hpp"
#include "core/util/parallel.hpp"
#include "core/util/utf8.hpp"
#include "core/tree/stored_fields.hpp"
#include "core/util/little_endian.hpp"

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
    const std::uint32_t v = load_u32le(b.data() + pos);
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

ObjResult<void> read_deleted(Cursor& c, CowMap<OpId, DeleterSet>& into) {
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
    const std::uint32_t v = load_u32le(b.data() + pos);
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

// Ids compared where they lie, word by word: the scan below compares millions of them, and a
// call to memcmp for each cost more than all the rest of it.
std::uint64_t word_at(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
bool same_hash_at(const std::uint8_t* a, const std::uint8_t* b) {
  return ((word_at(a) ^ word_at(b)) | (word_at(a + 8) ^ word_at(b + 8)) | (word_at(a + 16) ^ word_at(b + 16)) |
          (word_at(a + 24) ^ word_at(b + 24))) == 0;
}
// A node id as two numbers that order as its bytes do.
struct NodeKey {
  std::uint64_t hi = 0, lo = 0;
  auto operator<=>(const NodeKey&) const = default;
};
NodeKey node_key_at(const std::uint8_t* p) {
  return {__builtin_bswap64(word_at(p)), __builtin_bswap64(word_at(p + 8))};
}
NodeKey node_key(const NodeId& n) { return node_key_at(n.bytes.data()); }
bool holds(const std::vector<NodeKey>& sorted, NodeKey k) { return std::binary_search(sorted.begin(), sorted.end(), k); }
// A set of node keys asked once per record of a large tree: open addressing over a table at
// most half full, a search a few instructions long.
class NodeKeySet {
 public:
  explicit NodeKeySet(std::span<const NodeKey> keys) {
    std::size_t size = 16;
    while (size < keys.size() * 2) size *= 2;
    slots_.resize(size);
    used_.resize(size);
    mask_ = size - 1;
    for (const NodeKey& k : keys) {
      std::size_t i = slot_of(k);
      while (used_[i] && !(slots_[i] == k)) i = (i + 1) & mask_;
      slots_[i] = k;
      used_[i] = 1;
    }
  }
  bool contains(NodeKey k) const {
    for (std::size_t i = slot_of(k);; i = (i + 1) & mask_) {
      if (!used_[i]) return false;
      if (slots_[i] == k) return true;
    }
  }

 private:
  std::size_t slot_of(NodeKey k) const {
    return static_cast<std::size_t>(((k.hi ^ k.lo) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  std::vector<NodeKey> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
};
using stored::hash_at;
using stored::node_at;
using stored::good_name;

// Where the next placement record lies (op, node, parent, name length, name), its name
// checked as the full decode checks it; false for bytes that decode would refuse.
struct PlacementAt {
  const std::uint8_t* at = nullptr;  // the op's change hash; index, node and parent follow
  std::string_view name;
};
bool next_placement_at(Cursor& c, PlacementAt& out) {
  if (c.left() < 72) return false;
  const std::uint8_t* p = c.b.data() + c.pos;
  const std::uint32_t len = load_u32le(p + 68);
  if (len > c.left() - 72) return false;
  const ByteView raw = c.b.subspan(c.pos + 72, len);
  if (!good_name(raw)) return false;
  c.pos += 72 + std::size_t{len};
  out = {p, as_text(raw)};
  return true;
}
RawPlacement placement_of(const PlacementAt& p) {
  return RawPlacement{OpId{hash_at(p.at), load_u32le(p.at + 32)}, node_at(p.at + 36), node_at(p.at + 52), p.name};
}

// Hands what the scan has read since the last hand-over to `done_with`, a mebibyte or more at
// a time.
class LetGo {
 public:
  LetGo(const std::function<void(ByteView)>& done_with, const std::uint8_t* from) : done_with_(done_with), from_(from) {}
  void upto(const std::uint8_t* at) {
    if (at - from_ >= kEvery) all_upto(at);
  }
  void all_upto(const std::uint8_t* at) {
    if (!done_with_ || at <= from_) return;
    done_with_(ByteView(from_, static_cast<std::size_t>(at - from_)));
    from_ = at;
  }

 private:
  static constexpr std::ptrdiff_t kEvery = std::ptrdiff_t{1} << 20;
  const std::function<void(ByteView)>& done_with_;
  const std::uint8_t* from_;
};

}  // namespace

std::optional<TreeEntries> index_entries_within(ByteView block, const std::function<bool(const Hash&)>& within,
                                                std::span<const NodeId> nodes) {
  return index_entries_within(block, within, nodes, {});
}

std::optional<TreeEntries> index_entries_within(ByteView block, const std::function<bool(const Hash&)>& within,
                                                std::span<const NodeId> nodes,
                                                const std::function<void(ByteView)>& done_with) {
  // One answer per change: most ops of a large tree come from a few changes.
  const std::uint8_t* last = nullptr;
  bool last_within = false;
  auto is_within = [&](const std::uint8_t* h) {
    if (last == nullptr || !same_hash_at(last, h)) {
      last = h;
      last_within = within(hash_at(h));
    }
    return last_within;
  };

  Cursor c{block};
  // The nodes come first but are read once the introducers are known.
  auto node_count = c.count(17);
  if (!node_count) return std::nullopt;
  const std::uint8_t* node_p = block.data() + c.pos;
  c.pos += static_cast<std::size_t>(*node_count) * 17;

  // The tables are written sorted by node, which lets the nodes be matched with their
  // introducers in one merge; bytes in another order are left to the full decode. Both counts
  // were checked against the bytes left, so the fixed-size records are read without more checks.
  auto intro_count = c.count(48);
  if (!intro_count) return std::nullopt;
  const std::uint8_t* intro_p = block.data() + c.pos;
  c.pos += static_cast<std::size_t>(*intro_count) * 48;
  std::vector<NodeId> named_ids(nodes.begin(), nodes.end());
  std::sort(named_ids.begin(), named_ids.end());
  std::vector<NodeKey> named;
  named.reserve(named_ids.size());
  for (const NodeId& n : named_ids) named.push_back(node_key(n));
  std::sort(named.begin(), named.end());
  // The nodes come in ascending order (checked below), so the named ones are met in the order
  // of `named`: one step along it per node instead of a search.
  std::size_t next_named = 0;
  // Cutting back needs every node's introducer. Of the nodes it keeps (introduced within),
  // the directories are what a path climbs through and the named ones get their kind; the
  // nodes introduced outside are few and make ops within on them ambiguous.
  std::vector<NodeKey> dirs;
  std::vector<NodeKey> outside;
  HashMap<NodeId, NodeKind> kinds;
  std::optional<NodeKey> prev_node, prev_intro;
  std::uint32_t intros_read = 0;
  LetGo nodes_read(done_with, node_p), intros_done(done_with, intro_p);
  for (std::uint32_t i = 0; i < *node_count; ++i, node_p += 17) {
    nodes_read.upto(node_p);
    intros_done.upto(intro_p);
    const NodeKey node = node_key_at(node_p);
    const std::uint8_t kind = node_p[16];
    if (kind > 3) return std::nullopt;
    if (prev_node && !(*prev_node < node)) return std::nullopt;
    prev_node = node;
    bool found = false, intro_within = false;
    while (intros_read < *intro_count) {
      const NodeKey n = node_key_at(intro_p);
      const std::uint8_t* h = intro_p + 16;
      intro_p += 48;
      ++intros_read;
      if (prev_intro && !(*prev_intro < n)) return std::nullopt;
      prev_intro = n;
      const bool w = is_within(h);
      if (!w) outside.push_back(n);
      if (n == node) {
        found = true;
        intro_within = w;
        break;
      }
      if (node < n) return std::nullopt;  // the node has no introducer
    }
    if (!found) return std::nullopt;
    while (next_named < named.size() && named[next_named] < node) ++next_named;
    if (!intro_within) continue;
    if (next_named < named.size() && named[next_named] == node)
      kinds.insert_or_assign(node_at(node_p), static_cast<NodeKind>(kind));
    if (static_cast<NodeKind>(kind) == NodeKind::Dir) dirs.push_back(node);
  }
  for (; intros_read < *intro_count; ++intros_read, intro_p += 48) {
    const NodeKey n = node_key_at(intro_p);
    if (prev_intro && !(*prev_intro < n)) return std::nullopt;
    prev_intro = n;
    if (!is_within(intro_p + 16)) outside.push_back(n);
  }
  nodes_read.all_upto(node_p);
  intros_done.all_upto(intro_p);
  auto is_dir = [&](const NodeId& n) { return holds(dirs, node_key(n)); };
  // An op within about a node introduced outside: the cut cannot tell which change made it.
  auto consistent = [&](NodeKey node) { return outside.empty() || !holds(outside, node); };

  // The placements of the named nodes and of directories, kept by node; the section is read
  // again below for the clashes.
  auto placement_count = c.count(36 + 16 + 16 + 4);
  if (!placement_count) return std::nullopt;
  const std::size_t placements_at = c.pos;
  HashMap<NodeId, std::vector<RawPlacement>> placed;
  std::vector<NodeKey> kept_keys(dirs);
  kept_keys.insert(kept_keys.end(), named.begin(), named.end());
  const NodeKeySet kept(kept_keys);
  // From here on the sections are read in order (the placements once more at the end).
  LetGo rest(done_with, block.data() + c.pos);
  for (std::uint32_t i = 0; i < *placement_count; ++i) {
    rest.upto(block.data() + c.pos);
    PlacementAt p;
    if (!next_placement_at(c, p)) return std::nullopt;
    if (!is_within(p.at)) continue;
    const NodeKey node = node_key_at(p.at + 36);
    if (!consistent(node)) return std::nullopt;
    if (kept.contains(node)) placed[node_at(p.at + 36)].push_back(placement_of(p));
  }
  auto mode_count = c.count(36 + 16 + 1);
  if (!mode_count) return std::nullopt;
  for (std::uint32_t i = 0; i < *mode_count; ++i) {
    rest.upto(block.data() + c.pos);
    const std::uint8_t* p = block.data() + c.pos;
    c.pos += 53;
    if (!Mode::from_bits(p[52])) return std::nullopt;
    if (is_within(p) && !consistent(node_key_at(p + 36))) return std::nullopt;
  }
  // A placement is dead in the cut when a change within deleted it.
  HashSet<OpId> dead;
  for (int section = 0; section < 2; ++section) {
    auto n = c.count(36 + 4);
    if (!n) return std::nullopt;
    for (std::uint32_t i = 0; i < *n; ++i) {
      rest.upto(block.data() + c.pos);
      if (c.left() < 40) return std::nullopt;
      const std::uint8_t* op = block.data() + c.pos;
      c.pos += 36;
      auto k = c.count(32);
      if (!k) return std::nullopt;
      const std::uint8_t* h = block.data() + c.pos;
      c.pos += std::size_t{*k} * 32;
      bool deleted = false;
      for (std::uint32_t j = 0; j < *k && !deleted; ++j) deleted = is_within(h + std::size_t{j} * 32);
      if (section == 0 && deleted) dead.insert(OpId{hash_at(op), load_u32le(op + 32)});
    }
  }
  if (c.pos != block.size()) return std::nullopt;
  rest.all_upto(block.data() + c.pos);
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
    TreeEntry e{start, kind != kinds.end() ? kind->second : NodeKind::File, Mode{}, std::nullopt, first.front()->op};
    out.insert_or_assign(std::move(path), std::move(e));
  }
  if (steps.empty()) return out;
  std::vector<NodeKey> parent_keys;
  for (const Step& st : steps) parent_keys.push_back(node_key(st.parent));
  const NodeKeySet parents(parent_keys);
  // Every placement was checked above; this pass only finds where each lies.
  Cursor again{block, placements_at};
  LetGo read_again(done_with, block.data() + placements_at);
  for (std::uint32_t i = 0; i < *placement_count; ++i) {
    const std::uint8_t* at = block.data() + again.pos;
    read_again.upto(at);
    const std::uint32_t len = load_u32le(at + 68);
    again.pos += 72 + std::size_t{len};
    if (!parents.contains(node_key_at(at + 52)) || !is_within(at)) continue;
    const RawPlacement p = placement_of(PlacementAt{at, as_text(block.subspan(static_cast<std::size_t>(at - block.data()) + 72, len))});
    if (dead.contains(p.op)) continue;
    for (const Step& st : steps)
      if (st.parent == p.parent && st.name == p.name && st.node != p.node) return std::nullopt;
  }
  return out;
}

std::optional<std::vector<StoredPlacement>> index_placements_of(ByteView block, std::span<const OpId> ops,
                                                                const std::function<void(ByteView)>& done_with) {
  Cursor c{block};
  auto node_count = c.count(17);
  if (!node_count) return std::nullopt;
  c.pos += static_cast<std::size_t>(*node_count) * 17;
  auto intro_count = c.count(48);
  if (!intro_count) return std::nullopt;
  c.pos += static_cast<std::size_t>(*intro_count) * 48;
  auto placement_count = c.count(36 + 16 + 16 + 4);
  if (!placement_count) return std::nullopt;
  std::vector<StoredPlacement> out;
  LetGo read(done_with, block.data() + c.pos);
  for (std::uint32_t i = 0; i < *placement_count; ++i) {
    read.upto(block.data() + c.pos);
    if (c.left() < 72) return std::nullopt;
    const std::uint8_t* p = block.data() + c.pos;
    const std::uint32_t len = load_u32le(p + 68);
    if (len > c.left() - 72) return std::nullopt;
    c.pos += 72 + std::size_t{len};
    const std::uint32_t index = load_u32le(p + 32);
    for (const OpId& op : ops) {
      if (op.index != index || !same_hash_at(op.change.bytes.data(), p)) continue;
      out.push_back(StoredPlacement{op, node_at(p + 36), node_at(p + 52),
                                    std::string(as_text(block.subspan(c.pos - len, len)))});
      break;
    }
  }
  read.all_upto(block.data() + c.pos);
  return out;
}

}  // namespace vek::tree
