#include "core/flat/tree_section.hpp"
#include "core/util/little_endian.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "core/flat/cursor.hpp"
#include "core/util/parallel.hpp"
#include "core/util/huge_pages.hpp"
#include "core/util/utf8.hpp"
#include "core/timings/timings.hpp"

namespace vek::flat {

namespace {

template <class Map>
auto sorted_entries(const Map& m) {
  std::vector<std::pair<typename Map::key_type, const typename Map::mapped_type*>> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.emplace_back(k, &v);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

template <class Map>
void write_introducers(const Map& intros, Bytes& out) {
  auto sorted = sorted_entries(intros);
  write_count(out, sorted.size());
  for (const auto& [node, h] : sorted) {
    write_raw(out, node.view());
    write_raw(out, h->view());
  }
}

void write_deleted(const CowMap<OpId, DeleterSet>& deleted, Bytes& out) {
  auto sorted = sorted_entries(deleted);
  write_count(out, sorted.size());
  for (const auto& [op, set] : sorted) {
    write_op(out, op);
    DeleterSet hashes = *set;
    std::sort(hashes.begin(), hashes.end());
    write_count(out, hashes.size());
    for (const auto& h : hashes) write_raw(out, h.view());
  }
}

void write_tables(const TreeTables& t, Bytes& out) {
  auto nodes = sorted_entries(t.nodes);
  write_count(out, nodes.size());
  for (const auto& [node, kind] : nodes) {
    write_raw(out, node.view());
    write_u8(out, static_cast<std::uint8_t>(*kind));
  }
  write_introducers(t.introducers, out);
  auto placements = sorted_entries(t.placements);
  write_count(out, placements.size());
  for (const auto& [op, p] : placements) {
    write_op(out, op);
    write_raw(out, p->node.view());
    write_raw(out, p->parent.view());
    write_text(out, p->name);
  }
  auto modes = sorted_entries(t.modes);
  write_count(out, modes.size());
  for (const auto& [op, m] : modes) {
    write_op(out, op);
    write_raw(out, m->node.view());
    write_u8(out, m->mode.bits());
  }
  write_deleted(t.deleted_placements, out);
  write_deleted(t.deleted_modes, out);
}

// Ends a view block that lists where its entries begin (one written before those were kept
// ends with its last entry).
constexpr std::uint32_t kEntryStartsMark = 0x53544e45;  // "ENTS" little-endian

void write_entry(const std::string& path, const TreeEntry& e, Bytes& out) {
  write_text(out, path);
  write_raw(out, e.node.view());
  write_u8(out, static_cast<std::uint8_t>(e.kind));
  write_u8(out, e.mode.bits());
  write_op(out, e.placement);
  write_u8(out, e.mode_op ? 1 : 0);
  if (e.mode_op) write_op(out, *e.mode_op);
}

// Where each entry begins, then the mark that says so (the reader of the whole view passes
// over them): one path's entry is then found by a search.
void write_entry_starts(std::span<const std::uint32_t> starts, Bytes& out) {
  if (starts.empty()) return;
  for (const std::uint32_t at : starts) write_u32(out, at);
  write_u32(out, kEntryStartsMark);
}

void write_view(const TreeView& view, Bytes& out) {
  if (!view.problems.empty()) {
    write_u8(out, 0);
    return;
  }
  const std::size_t from = out.size();
  write_u8(out, 1);
  write_count(out, view.entries->size());
  std::vector<std::uint32_t> starts;
  starts.reserve(view.entries->size());
  for (const auto& [path, e] : *view.entries) {
    starts.push_back(to_count(out.size() - from));
    write_entry(path, e, out);
  }
  write_entry_starts(starts, out);
}

// path(4+) node(16) kind mode placement(36) flag
constexpr std::size_t kOpSize = 36;
constexpr std::size_t kMinViewEntry = 4 + 16 + 1 + 1 + kOpSize + 1;

std::uint64_t lead_of(const std::uint8_t* id) {
  std::uint64_t v;
  std::memcpy(&v, id, sizeof v);
  return v;
}

// An entry's fields after its path. Its operations go into `ops` when given, else they are only
// stepped over: a search for one path decodes nothing it passes.
ObjResult<StoredViewEntry> read_entry_fields(Cursor& c, TreeEntry* ops) {
  VEK_TRY(auto node, read_id(c));
  VEK_TRY(auto kind, read_u8(c));
  if (kind > 3) return objects::schema_error("unknown node kind " + std::to_string(kind));
  VEK_TRY(auto bits, read_u8(c));
  if (bits > 3) return objects::schema_error("unknown mode bits " + std::to_string(bits));
  auto step_over_op = [&c]() -> ObjResult<void> {
    if (c.left() < kOpSize) return objects::schema_error("index: truncated");
    c.pos += kOpSize;
    return {};
  };
  if (ops != nullptr) {
    VEK_TRY(auto placement, read_op(c));
    ops->placement = placement;
  } else {
    if (auto stepped = step_over_op(); !stepped) return std::unexpected(std::move(stepped.error()));
  }
  VEK_TRY(auto has_mode_op, read_u8(c));
  if (has_mode_op != 0) {
    if (ops != nullptr) {
      VEK_TRY(auto op, read_op(c));
      ops->mode_op = op;
    } else {
      if (auto stepped = step_over_op(); !stepped) return std::unexpected(std::move(stepped.error()));
    }
  }
  return StoredViewEntry{node, static_cast<NodeKind>(kind), Mode{(bits & 1) != 0, (bits & 2) != 0}};
}

// Where each entry of a view block begins, from the list the block ends with: the list's
// bounds are checked here, each start as it is used.
struct EntryStarts {
  ByteView block;
  std::uint32_t n = 0;
  std::size_t end = 0;  // where the list begins: the last entry ends here

  static std::optional<EntryStarts> of(ByteView block) {
    if (block.size() < 5 + 4 || u32_at(block, block.size() - 4) != kEntryStartsMark) return std::nullopt;
    const std::uint32_t n = u32_at(block, 1);
    const std::uint64_t tail = std::uint64_t{4} * n + 4;
    if (n == 0 || block.size() < 5 + tail) return std::nullopt;
    return EntryStarts{block, n, block.size() - static_cast<std::size_t>(tail)};
  }
  std::size_t start(std::uint32_t i) const { return u32_at(block, end + std::size_t{4} * i); }
  // Where entry `i` ends: where the next begins, or the list for the last.
  std::size_t next(std::uint32_t i) const { return i + 1 < n ? start(i + 1) : end; }

  static std::uint32_t u32_at(ByteView b, std::size_t pos) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{b[pos + static_cast<std::size_t>(i)]} << (8 * i);
    return v;
  }
};

// Entry `i` decoded alone, from where the list says it begins, as the walk below decodes it:
// none unless it ends just where the next begins.
bool read_entry_at(const EntryStarts& starts, std::uint32_t i, std::string& path, TreeEntry& e) {
  const std::size_t from = starts.start(i), next = starts.next(i);
  if (from < 5 || next <= from || next > starts.end) return false;
  Cursor c(starts.block.first(next));
  c.pos = from;
  e = TreeEntry{};
  auto name = read_block(c);
  if (!name || !utf8::is_valid(*name)) return false;
  auto fields = read_entry_fields(c, &e);
  if (!fields || !c.at_end()) return false;
  path.assign(reinterpret_cast<const char*>(name->data()), name->size());
  e.node = fields->node;
  e.kind = fields->kind;
  e.mode = fields->mode;
  return true;
}

// The whole view of a large block decoded a stretch of entries at a time: each stretch's
// entries (their checks and path copies) on the pool, each from where the block's list of
// starts says it begins, then put into the map in order on this thread. Since every entry
// must end where the next begins, the entries are those the walk one after another finds.
// False, the view left to that walk, when the block lists no starts or anything in it does
// not line up; the walk then also names what is wrong.
bool read_view_by_starts(ByteView block, std::uint32_t n, TreeView& view, const std::function<void(ByteView)>& passed) {
  auto starts = EntryStarts::of(block);
  if (!starts || starts->n != n || starts->start(0) != 5) return false;
  // A stretch's decoded entries wait here for the map: a few hundred kilobytes at a time.
  constexpr std::uint32_t kStretch = 2048;
  constexpr std::size_t kPassEvery = std::size_t{4} << 20;
  std::vector<std::pair<std::string, TreeEntry>> decoded(std::min(n, kStretch));
  // With every path after the one before, each directory's path is the one its entry holds.
  bool ascending = true;
  std::vector<const TreeEntries::value_type*> dirs;
  std::size_t passed_from = 0;
  TreeEntries& entries = *view.entries;
  for (std::uint32_t first = 0; first < n; first += kStretch) {
    const std::uint32_t count = std::min(kStretch, n - first);
    std::atomic<bool> whole{true};
    util::parallel_for_blocks(0, count, 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k)
        if (!read_entry_at(*starts, first + static_cast<std::uint32_t>(k), decoded[k].first, decoded[k].second)) {
          whole.store(false, std::memory_order_relaxed);
          return;
        }
    });
    if (!whole.load()) return false;
    for (std::uint32_t k = 0; k < count; ++k) {
      auto& [path, e] = decoded[k];
      if (ascending && !entries.empty() && !(entries.rbegin()->first < path)) ascending = false;
      const bool dir = e.kind == NodeKind::Dir;
      auto at = entries.insert_or_assign(entries.end(), std::move(path), std::move(e));
      if (dir) dirs.push_back(&*at);
    }
    const std::size_t done = starts->next(first + count - 1);
    if (passed && (done - passed_from >= kPassEvery || first + count == n)) {
      passed(block.subspan(passed_from, done - passed_from));
      passed_from = done;
    }
  }
  view.directories.emplace(NodeId{}, std::string());
  if (ascending) {
    for (const auto* d : dirs) view.directories.insert_or_assign(d->second.node, d->first);
  } else {
    for (const auto& [path, e] : entries)
      if (e.kind == NodeKind::Dir) view.directories.insert_or_assign(e.node, path);
  }
  return true;
}

ObjResult<std::optional<TreeView>> read_view(ByteView block, const std::function<void(ByteView)>& passed,
                                             const tree::EntryFilter& keep = {}) {
  auto phase = timings::start("index: view");
  if (block.empty()) return objects::schema_error("index: truncated");
  if (block[0] != 1) return std::optional<TreeView>{};
  Cursor c(block);
  c.pos = 1;
  VEK_TRY(auto n, read_count(c, kMinViewEntry));
  // The decoded entries hold their own copies: the bytes behind are handed on as passed.
  constexpr std::size_t kPassEvery = std::size_t{4} << 20;
  std::size_t passed_from = 0;
  auto pass = [&](std::size_t to) {
    if (passed && to > passed_from) passed(block.subspan(passed_from, to - passed_from));
    passed_from = to;
  };
  TreeView view;
  // Each entry is a map node of some 160 bytes, all carved from one arena.
  if (n >= 4096 && !keep) {
    using Alloc = TreeEntries::allocator_type;
    view.entries = std::make_shared<TreeEntries>(Alloc(std::make_shared<tree::EntryArena>(std::size_t{n} * 200)));
    if (read_view_by_starts(block, n, view, passed)) {
      timings::finish(phase);
      return std::optional<TreeView>(std::move(view));
    }
    view.entries = std::make_shared<TreeEntries>(Alloc(std::make_shared<tree::EntryArena>(std::size_t{n} * 200)));
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    TreeEntry e;
    VEK_TRY(auto name, read_block(c));
    if (!utf8::is_valid(name)) return objects::schema_error("index: text is not UTF-8");
    VEK_TRY(auto fields, read_entry_fields(c, &e));
    const std::string_view path(reinterpret_cast<const char*>(name.data()), name.size());
    // An entry left out costs no copy of its path.
    if (!keep || keep(path, fields.kind)) {
      e.node = fields.node;
      e.kind = fields.kind;
      e.mode = fields.mode;
      // Written in path order: each entry goes at the end, without a search.
      view.entries->insert_or_assign(view.entries->end(), std::string(path), std::move(e));
    }
    if (passed && c.pos - passed_from >= kPassEvery) pass(c.pos);
  }
  pass(c.pos);
  // The lookups flattening derives from the entries.
  view.directories.emplace(NodeId{}, std::string());
  for (const auto& [path, e] : *view.entries)
    if (e.kind == NodeKind::Dir) view.directories.insert_or_assign(e.node, path);
  timings::finish(phase);
  return std::optional<TreeView>(std::move(view));
}

std::size_t view_size_hint(const TreeGraph& tree) { return view_block_size_hint(tree.view().entries->size()); }

// A little more than the section's size: written into a buffer grown by doubling, a large
// tree's tens of megabytes would be copied over and over.
std::size_t section_size_hint(const TreeGraph& tree) {
  constexpr std::size_t kOp = 36, kId = 16, kHash = 32, kText = 4, kName = 24;
  std::size_t n = 0;
  if (!tree.index_bytes_current()) {
    const TreeTables& t = tree.tables();
    n += t.nodes.size() * (kId + 1) + 2 * t.introducers.size() * (kId + kHash);
    n += t.placements.size() * (kOp + 2 * kId + kText + kName) + t.modes.size() * (kOp + kId + 1);
    n += (t.deleted_placements.size() + t.deleted_modes.size()) * (kOp + 4 + kHash);
  } else {
    n += tree.index_bytes()->tables_bytes().size() + tree.index_bytes()->introducer_bytes().size() + 8;
  }
  return n + view_size_hint(tree);
}

}  // namespace

void write_tree_section(const TreeGraph& tree, Bytes& out) {
  out.reserve(out.size() + section_size_hint(tree));
  if (tree.index_bytes_current()) {
    // Unchanged since it was read: the stored tables are what encoding them would give.
    write_block(out, tree.index_bytes()->tables_bytes());
    write_block(out, tree.index_bytes()->introducer_bytes());
  } else {
    const TreeTables& tables = tree.tables();
    std::size_t at = begin_block(out);
    write_tables(tables, out);
    end_block(out, at);
    at = begin_block(out);
    write_introducers(tables.introducers, out);
    end_block(out, at);
  }
  // Unchanged since it was read, the flattened tree is the one stored.
  if (tree.index_bytes_current() && tree.index_bytes()->owner) {
    write_block(out, tree.index_bytes()->owned_view);
    return;
  }
  write_view_block(tree, out);
}

void write_view_block(const TreeGraph& tree, Bytes& out) { write_view_block(tree.view(), out); }

void write_view_block(const TreeView& view, Bytes& out) {
  out.reserve(out.size() + view_block_size_hint(view.entries->size()));
  const std::size_t at = begin_block(out);
  write_view(view, out);
  end_block(out, at);
}

// Each entry and where it begins.
std::size_t view_block_size_hint(std::size_t entries) {
  constexpr std::size_t kOp = 36, kId = 16, kText = 4, kPath = 64;
  return entries * (kText + kPath + kId + 2 + 2 * kOp + 1 + 4) + 64;
}

ObjResult<TreeGraph> read_tree_section(ByteView section, const std::shared_ptr<const void>& owner,
                                       const std::function<void(ByteView)>& passed) {
  Cursor c(section);
  VEK_TRY(auto tables, read_block(c));
  VEK_TRY(auto intros, read_block(c));
  VEK_TRY(auto view_block, read_block(c));
  auto bytes = std::make_shared<TreeIndexBytes>();
  if (owner) {
    // Kept in place and decoded only when the view is asked for: a checkout reads its entries
    // where they lie, and many commands never look at them. Its pages go until then.
    if (view_block.empty()) return objects::schema_error("index: truncated");
    bytes->owner = owner;
    bytes->owned_tables = tables;
    bytes->owned_introducers = intros;
    bytes->owned_view = view_block;
    // The decode hands the block's pages on as it passes them, as a decode during the read would:
    // else the pages it faults back in stay resident beside the view built from them.
    bytes->decode_view = [passed](ByteView block) { return decode_view_block(block, passed); };
    bytes->decode_view_part = [passed](ByteView block, const tree::EntryFilter& keep) {
      return decode_view_part(block, keep, passed);
    };
    bytes->let_go = passed;
    bytes->patch_view = [passed](ByteView block, const TreeEntries& gone, const TreeEntries& added) {
      return patched_view_block(block, gone, added, passed);
    };
    if (passed) passed(view_block);
    return TreeGraph::from_index(std::move(bytes), std::nullopt);
  }
  VEK_TRY(auto view, read_view(view_block, passed));
  bytes->tables.assign(tables.begin(), tables.end());
  bytes->introducers.assign(intros.begin(), intros.end());
  return TreeGraph::from_index(std::move(bytes), std::move(view));
}

bool hold_as_section(TreeGraph& tree) {
  // The section holds the view, built here when it is not yet (the state's users ask for it).
  if (tree.index_bytes_current() || !tree.view().problems.empty()) return false;
  auto section = std::make_shared<Bytes>();
  write_tree_section(tree, *section);
  // Read back as any section kept in place is, its view then given the one already built.
  auto held = read_tree_section(*section, section);
  if (!held) return false;
  // The view's entries are shared, not copied.
  TreeView view = tree.view();
  tree = TreeGraph::from_index(held->index_bytes(), std::move(view));
  return true;
}

std::optional<TreeView> decode_view_block(ByteView block, const std::function<void(ByteView)>& passed) {
  auto view = read_view(block, passed);
  if (!view || !*view) return std::nullopt;
  return std::move(**view);
}

std::optional<TreeView> decode_view_part(ByteView block, const tree::EntryFilter& keep,
                                         const std::function<void(ByteView)>& passed) {
  auto view = read_view(block, passed, keep);
  if (!view || !*view) return std::nullopt;
  return std::move(**view);
}

std::optional<Bytes> patched_view_block(ByteView block, const TreeEntries& gone, const TreeEntries& added,
                                        const std::function<void(ByteView)>& passed) {
  if (block.empty() || block[0] != 1) return std::nullopt;
  Cursor c(block);
  c.pos = 1;
  auto n = read_count(c, kMinViewEntry);
  if (!n || gone.size() > *n) return std::nullopt;
  const std::size_t count = *n - gone.size() + added.size();
  Bytes out;
  out.reserve(block.size() + added.size() * (kMinViewEntry + 64 + kOpSize + 4) + 8);
  write_u8(out, 1);
  write_count(out, count);
  std::vector<std::uint32_t> starts;
  starts.reserve(count);
  auto next_added = added.begin();
  auto next_gone = gone.begin();
  auto add_below = [&](const std::string_view* limit) {
    for (; next_added != added.end() && (!limit || next_added->first < *limit); ++next_added) {
      starts.push_back(to_count(out.size()));
      write_entry(next_added->first, next_added->second, out);
    }
  };
  std::size_t removed = 0;
  std::string_view last;
  // The stored stretches already copied go as the copy grows, not once it is whole.
  constexpr std::size_t kPassEvery = std::size_t{4} << 20;
  std::size_t passed_from = 0;
  for (std::uint32_t i = 0; i < *n; ++i) {
    const std::size_t from = c.pos;
    if (passed && from - passed_from >= kPassEvery) {
      passed(block.subspan(passed_from, from - passed_from));
      passed_from = from;
    }
    auto name = read_block(c);
    if (!name || !utf8::is_valid(*name)) return std::nullopt;
    const std::string_view path(reinterpret_cast<const char*>(name->data()), name->size());
    if (i > 0 && !(last < path)) return std::nullopt;
    last = path;
    if (!read_entry_fields(c, nullptr)) return std::nullopt;
    add_below(&path);
    // An entry changed in place is gone and added again: the added one follows. Both lists
    // are in path order, so each is walked once beside the block.
    while (next_gone != gone.end() && std::string_view(next_gone->first) < path) ++next_gone;
    if (next_gone != gone.end() && next_gone->first == path) {
      ++removed;
      ++next_gone;
      continue;
    }
    if (next_added != added.end() && next_added->first == path) return std::nullopt;
    // An entry the patch leaves is the bytes it was stored as: its encoding is the same.
    starts.push_back(to_count(out.size()));
    out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(from),
               block.begin() + static_cast<std::ptrdiff_t>(c.pos));
  }
  add_below(nullptr);
  // Every entry said gone was there: else the patch was made against another view.
  if (removed != gone.size() || starts.size() != count) return std::nullopt;
  if (passed) passed(block.subspan(passed_from));
  write_entry_starts(starts, out);
  return out;
}

namespace {

// The entries of a view block in path order, read in place: `start` is told how many there are,
// `each` given every one; false when the block does not read as the decoder would take it.
template <class Start, class Each>
bool walk_view_items(ByteView block, Start&& start, Each&& each) {
  if (block.empty() || block[0] != 1) return false;
  Cursor c(block);
  c.pos = 1;
  auto n = read_count(c, kMinViewEntry);
  if (!n) return false;
  start(*n);
  std::string_view last;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto name = read_block(c);
    if (!name || !utf8::is_valid(*name)) return false;
    const std::string_view path(reinterpret_cast<const char*>(name->data()), name->size());
    // Ascending and distinct, as the map the view decodes into holds them.
    if (i > 0 && !(last < path)) return false;
    last = path;
    auto fields = read_entry_fields(c, nullptr);
    if (!fields) return false;
    each(StoredViewItem{path, *fields});
  }
  return true;
}

}  // namespace

std::optional<std::vector<StoredViewItem>> stored_view_items(ByteView block) {
  std::vector<StoredViewItem> out;
  if (!walk_view_items(
          block, [&](std::uint32_t n) { out.reserve(n); }, [&](const StoredViewItem& item) { out.push_back(item); }))
    return std::nullopt;
  return out;
}

bool each_stored_view_item(ByteView block, const std::function<void(const StoredViewItem&)>& each) {
  return walk_view_items(block, [](std::uint32_t) {}, each);
}

namespace {

// The path's entry found by a search of the entry starts the view block ends with, checked alone
// as the walk checks each entry it passes: its name, its fields, its end where the next begins.
// Outer none when the block lists no starts (the walk then looks); inner none when the search
// finds no entry of that path or the bytes do not line up.
std::optional<std::optional<StoredViewEntry>> find_by_entry_starts(ByteView block, std::string_view path,
                                                                  const util::Vouch& vouch) {
  if (block.size() >= 9 && (!util::vouched(vouch, block.subspan(1, 4)) || !util::vouched(vouch, block.last(4))))
    return std::optional<StoredViewEntry>();
  auto starts = EntryStarts::of(block);
  if (!starts) return std::nullopt;
  const std::optional<StoredViewEntry> none;
  // Each start read is vouched for first, and each entry before its name is compared.
  bool refused = false;
  auto start = [&](std::uint32_t i) -> std::size_t {
    if (i >= starts->n) return starts->end;
    if (!util::vouched(vouch, block.subspan(starts->end + std::size_t{4} * i, 4))) refused = true;
    return starts->start(i);
  };
  std::uint32_t lo = 0, hi = starts->n;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const std::size_t from = start(mid), next = start(mid + 1);
    if (refused || from < 5 || next <= from || next > starts->end ||
        !util::vouched(vouch, block.subspan(from, next - from)))
      return none;
    Cursor v(block.first(next));
    v.pos = from;
    auto name = read_block(v);
    if (!name) return none;
    const int order = std::string_view(reinterpret_cast<const char*>(name->data()), name->size()).compare(path);
    if (order < 0) {
      lo = mid + 1;
    } else if (order > 0) {
      hi = mid;
    } else {
      auto fields = read_entry_fields(v, nullptr);
      if (!fields || !v.at_end()) return none;
      return std::optional<StoredViewEntry>(*fields);
    }
  }
  return none;
}

// The stored view block of the tree section at `at`; none when it is not there or not stored.
std::optional<ByteView> stored_view_block(ByteView bytes, std::size_t at, const util::Vouch& vouch = {}) {
  if (at > bytes.size()) return std::nullopt;
  Cursor c(bytes);
  c.pos = at;
  auto tree_block = read_block(c);
  if (!tree_block) return std::nullopt;
  Cursor t(*tree_block);
  auto tables = read_block(t);
  auto introducers = tables ? read_block(t) : tables;
  if (!introducers) return std::nullopt;  // the tables and the introducers
  auto view_block = read_block(t);
  if (!view_block || view_block->empty() || (*view_block)[0] != 1) return std::nullopt;
  // The lengths passed over and the view's flag.
  for (ByteView read : {bytes.subspan(at, 4), ByteView(tables->data() - 4, 4), ByteView(introducers->data() - 4, 4),
                        ByteView(view_block->data() - 4, 5)})
    if (!util::vouched(vouch, read)) return std::nullopt;
  return *view_block;
}

}  // namespace

std::optional<StoredViewEntry> find_stored_view_entry(ByteView bytes, std::size_t at, std::string_view path,
                                                      const util::Vouch& vouch) {
  const auto view_block = stored_view_block(bytes, at, vouch);
  if (!view_block) return std::nullopt;
  if (auto found = find_by_entry_starts(*view_block, path, vouch)) return *found;
  // No starts listed: the walk reads the whole block.
  if (!util::vouched(vouch, *view_block)) return std::nullopt;
  Cursor v(*view_block);
  v.pos = 1;
  auto n = read_count(v, kMinViewEntry);
  if (!n) return std::nullopt;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto name = read_block(v);
    if (!name) return std::nullopt;
    auto fields = read_entry_fields(v, nullptr);
    if (!fields) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(name->data()), name->size()) == path) return *fields;
  }
  return std::nullopt;
}

std::optional<StoredViewNodes> find_stored_view_nodes(ByteView bytes, std::size_t at, std::span<const NodeId> nodes,
                                                  const std::function<void(ByteView)>& passed, const util::Vouch& vouch) {
  const auto view_block = stored_view_block(bytes, at, vouch);
  if (!view_block) return std::nullopt;
  // Read in place before anything is vouched for, each entry used then proven to be the entry
  // the list of starts puts there (else the whole block is vouched for): only stretches whose
  // place the block's own list tells are trusted, wherever a damaged stretch would have led the
  // walk.
  std::optional<EntryStarts> proof;
  if (vouch) {
    if (view_block->size() >= 9 && util::vouched(vouch, view_block->subspan(1, 4)) &&
        util::vouched(vouch, view_block->last(4)))
      proof = EntryStarts::of(*view_block);
    if (!proof && !util::vouched(vouch, *view_block)) return std::nullopt;
  }
  std::vector<NodeId> wanted(nodes.begin(), nodes.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  Cursor v(*view_block);
  v.pos = 1;
  auto n = read_count(v, kMinViewEntry);
  if (!n) return std::nullopt;
  // The first eight bytes of each wanted id, searched before the whole id is compared.
  std::vector<std::uint64_t> leads;
  for (const NodeId& node : wanted) leads.push_back(lead_of(node.bytes.data()));
  std::sort(leads.begin(), leads.end());
  StoredViewNodes out;
  // Where an entry lies: its number and its bytes, for the proof.
  struct Place {
    std::uint32_t i;
    std::size_t from, end;
  };
  std::vector<Place> used;
  // Every directory met, in path order: a search of the entry starts for each one above an entry
  // found would fault pages of the block in again all over it.
  struct Dir {
    std::string path;
    NodeId node;
    Place place;
  };
  std::vector<Dir> every_dir;
  std::vector<char> found(wanted.size(), 0);
  constexpr std::size_t kPassEvery = std::size_t{1} << 20;
  std::size_t passed_from = 0;
  for (std::uint32_t i = 0; i < *n; ++i) {
    if (passed && v.pos - passed_from >= kPassEvery) {
      passed(view_block->subspan(passed_from, v.pos - passed_from));
      passed_from = v.pos;
    }
    const std::size_t from = v.pos;
    // Each entry is passed over by its lengths and checked as read_entry_fields checks it; only a
    // directory or a node whose first bytes are wanted is read further.
    const std::uint8_t* b = view_block->data();
    if (v.left() < 4) return std::nullopt;
    const std::size_t name_len = load_u32le(b + from);
    if (v.left() - 4 < name_len || v.left() - 4 - name_len < kMinViewEntry - 4) return std::nullopt;
    const std::size_t fields_at = from + 4 + name_len;
    const std::uint8_t kind = b[fields_at + 16], bits = b[fields_at + 17];
    if (kind > 3 || bits > 3) return std::nullopt;
    std::size_t end = fields_at + 18 + kOpSize + 1;
    if (b[end - 1] != 0) {
      if (view_block->size() - end < kOpSize) return std::nullopt;
      end += kOpSize;
    }
    v.pos = end;
    const ByteView name = view_block->subspan(from + 4, name_len);
    const bool is_dir = static_cast<NodeKind>(kind) == NodeKind::Dir;
    const bool lead = std::binary_search(leads.begin(), leads.end(), lead_of(b + fields_at));
    if (!is_dir && !lead) continue;
    NodeId node;
    std::memcpy(node.bytes.data(), b + fields_at, 16);
    if (is_dir)
      every_dir.push_back({std::string(reinterpret_cast<const char*>(name.data()), name.size()), node, {i, from, end}});
    if (!lead) continue;
    std::optional<StoredViewEntry> fields = StoredViewEntry{node, static_cast<NodeKind>(kind), Mode{(bits & 1) != 0, (bits & 2) != 0}};
    auto it = std::lower_bound(wanted.begin(), wanted.end(), fields->node);
    if (it == wanted.end() || *it != fields->node) continue;
    char& seen = found[static_cast<std::size_t>(it - wanted.begin())];
    if (seen != 0 || !utf8::is_valid(name)) return std::nullopt;
    seen = 1;
    used.push_back({i, from, v.pos});
    // Read again, its operations kept this time.
    Cursor again(*view_block);
    again.pos = fields_at;
    TreeEntry e;
    if (!read_entry_fields(again, &e)) return std::nullopt;
    e.node = fields->node;
    e.kind = fields->kind;
    e.mode = fields->mode;
    out.entries.insert_or_assign(std::string(reinterpret_cast<const char*>(name.data()), name.size()),
                                 std::move(e));
  }
  if (passed) passed(view_block->subspan(passed_from, v.pos - passed_from));
  // The directories above them.
  for (const auto& [path, e] : out.entries) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string_view dir = std::string_view(path).substr(0, slash);
      if (out.dirs.contains(dir)) continue;
      auto it = std::lower_bound(every_dir.begin(), every_dir.end(), dir,
                                 [](const Dir& d, std::string_view p) { return std::string_view(d.path) < p; });
      if (it == every_dir.end() || it->path != dir) return std::nullopt;
      out.dirs.emplace(std::string(dir), it->node);
      used.push_back(it->place);
    }
  }
  if (proof)
    for (const Place& p : used) {
      if (p.i >= proof->n || !util::vouched(vouch, view_block->subspan(proof->end + std::size_t{4} * p.i,
                                                                       p.i + 1 < proof->n ? 8 : 4)))
        return std::nullopt;
      if (proof->start(p.i) != p.from || proof->next(p.i) != p.end ||
          !util::vouched(vouch, view_block->subspan(p.from, p.end - p.from)))
        return std::nullopt;
    }
  return out;
}

}  // namespace vek::flat
