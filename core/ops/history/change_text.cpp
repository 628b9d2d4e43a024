#include "core/ops/history/change_text.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "core/flat/index.hpp"
#include "core/flat/tree_section.hpp"
#include "core/tree/index_entries.hpp"
#include "core/objects/fields.hpp"
#include "core/store/object_view.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/repo/state_cache.hpp"
#include "core/ops/snapshot/loaded_graph.hpp"
#include "core/ops/snapshot/render_change.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/file_views.hpp"
#include "core/ops/snapshot/base_views.hpp"
#include "core/graph/order.hpp"
#include "core/graph/render.hpp"
#include "core/timings/timings.hpp"

namespace vek::history {

namespace {

// A stored change viewed where it lies, refused when the object is of another kind.
Result<std::shared_ptr<const store::ObjectView>> view_change(Repo& repo, const Hash& hash) {
  auto view = store::view_object(repo.store, hash);
  if (!view) return std::unexpected(Error::from_store(std::move(view.error())));
  if ((*view)->kind() != ObjectKind::Change)
    return std::unexpected(Error::from_store(StoreError::wrong_type(
        hash, std::string(kind_name((*view)->kind())), std::string(kind_name(ObjectKind::Change)))));
  return std::move(*view);
}

// The lines a change inserted into each node, numbered as a file graph numbers them: from 0
// per node, in edit order (the count wraps as the graph's does). Only the inserts into the
// nodes asked for are read: a change shown against a large first change needs the lines of
// the few files it deletes from, not every file that change created.
class InsertedLines {
 public:
  static Result<std::unique_ptr<InsertedLines>> read(Repo& repo, const Hash& hash, const NodeSet& nodes) {
    auto corrupt = [&](std::string why) {
      return std::unexpected(Error::from_store(StoreError::corrupt(hash, std::move(why))));
    };
    // Viewed in place: a first change holding every file's lines is not copied to be read.
    auto view = view_change(repo, hash);
    if (!view) return std::unexpected(std::move(view.error()));
    std::vector<Hash> read;
    std::optional<StoreError> slot;
    auto edits = Change::decode_edits_of(
        (*view)->body(), [&](const NodeId& n) { return nodes.contains(n); }, store::text_source(repo.store, read, slot));
    if (!edits) {
      if (slot && slot->kind == StoreError::Kind::NotFound)
        return corrupt("its text blob " + slot->hash.to_hex_prefix(12) + " is missing");
      return corrupt(edits.error().to_string());
    }
    auto out = std::unique_ptr<InsertedLines>(new InsertedLines());
    out->edits_ = std::move(*edits);
    HashMap<NodeId, std::uint32_t> next;
    for (const Edit& e : out->edits_) {
      if (e.tag != Edit::Tag::Insert) continue;
      std::uint32_t& first = next[e.node];
      const auto count = static_cast<std::uint32_t>(e.lines.len());
      out->runs_[e.node].push_back({first, count, &e.lines});
      first += count;
    }
    return out;
  }
  InsertedLines(InsertedLines&&) = delete;

  std::optional<ByteView> line(const NodeId& node, std::uint32_t index) const {
    auto it = runs_.find(node);
    if (it == runs_.end()) return std::nullopt;
    std::optional<ByteView> out;
    // A later insert numbered onto the same atom gives it its text, as in the graph.
    for (const Run& r : it->second)
      if (std::uint32_t k = index - r.first; k < r.count) out = r.lines->line(k);
    return out;
  }

 private:
  InsertedLines() = default;
  struct Run {
    std::uint32_t first = 0, count = 0;
    const Lines* lines = nullptr;
  };
  std::vector<Edit> edits_;
  HashMap<NodeId, std::vector<Run>> runs_;
};

}  // namespace

namespace {

template <class Within>
std::optional<TreeTables> cut_back(const TreeTables& t, const Within& within) {
  auto consistent = [&](const NodeId& node) {
    // A node created by a change outside while the op's change is inside means two changes
    // created it, and which one the cut-back tables would name cannot be told from these tables.
    auto it = t.introducers.find(node);
    return it == t.introducers.end() || within(it->second);
  };
  TreeTables out;
  for (const auto& [node, kind] : t.nodes) {
    auto intro = t.introducers.find(node);
    if (intro == t.introducers.end()) return std::nullopt;
    if (!within(intro->second)) continue;
    out.nodes.emplace(node, kind);
    out.introducers.emplace(node, intro->second);
  }
  for (const auto& [op, p] : t.placements) {
    if (!within(op.change)) continue;
    if (!consistent(p.node)) return std::nullopt;
    out.store_placement(op, p);
  }
  for (const auto& [op, m] : t.modes) {
    if (!within(op.change)) continue;
    if (!consistent(m.node)) return std::nullopt;
    out.store_mode(op, m);
  }
  auto deleters_within = [&](const DeleterSet& all) {
    DeleterSet kept;
    for (const Hash& h : all)
      if (within(h)) kept.push_back(h);
    return kept;
  };
  for (const auto& [op, all] : t.deleted_placements)
    if (DeleterSet kept = deleters_within(all); !kept.empty()) out.deleted_placements.emplace(op, std::move(kept));
  for (const auto& [op, all] : t.deleted_modes)
    if (DeleterSet kept = deleters_within(all); !kept.empty()) out.deleted_modes.emplace(op, std::move(kept));
  out.refresh_all();
  return out;
}

// The text of the change against a tree, the lines it deletes read from the changes `before`
// holds.
template <class Within>
Result<std::string> text_in_tree(Repo& repo, const TreeEntries& entries, const Change& change,
                                 const Within& before) {
  // Each change whose lines this one deletes is read once, and of it only the inserts into the
  // files this one deletes from; lines of changes outside the state before it are unknown
  // there, as they would be in its file graphs.
  std::map<Hash, NodeSet> wanted;
  for (const Edit& e : change.edits) {
    if (e.tag != Edit::Tag::Delete) continue;
    for (const AtomRange& r : e.atoms)
      if (r.from < snapshot::rendered_end(r) && before(r.change)) wanted[r.change].insert(e.node);
  }
  std::map<Hash, std::unique_ptr<InsertedLines>> inserted;
  for (const auto& [hash, nodes] : wanted) {
    VEK_TRY(auto lines, InsertedLines::read(repo, hash, nodes));
    inserted.emplace(hash, std::move(lines));
  }
  auto line_text = [&](const NodeId& node, const AtomId& atom) -> std::optional<ByteView> {
    auto it = inserted.find(atom.change);
    if (it == inserted.end()) return std::nullopt;
    return it->second->line(node, atom.index);
  };
  return snapshot::file_changes(change, line_text, entries);
}

// The change's text against the state of the changes `before` holds (its dependencies and all
// below them), from tables that hold at least those.
template <class Within>
Result<std::optional<std::string>> text_within(Repo& repo, const TreeTables& tables, const Change& change,
                                               const Within& before) {
  using None = std::optional<std::string>;
  auto cut = cut_back(tables, before);
  if (!cut) return None{};
  const TreeGraph tree = TreeGraph::from_tables(std::move(*cut));
  VEK_TRY(auto text, text_in_tree(repo, *tree.view().entries, change, before));
  return None(std::move(text));
}

// The number of tree ops a stored change holds; its other fields are only passed over.
Result<std::uint64_t> tree_op_count(Repo& repo, const Hash& hash) {
  auto view = view_change(repo, hash);
  if (!view) return std::unexpected(std::move(view.error()));
  auto count = Change::count_tree_ops((*view)->body());
  if (!count) return std::unexpected(Error::from_store(StoreError::corrupt(hash, count.error().to_string())));
  return *count;
}

// Whether the change or a change of the table outside the state before it (`below` unset) moves
// the tree. When none does, that state's tree is the table's own, which then serves as it is
// instead of being cut back. Past a few hundred such changes reading them costs more than the
// cut, and a shallow state may hold ops of changes its table lacks: both count as moved.
Result<bool> tree_moved_above(Repo& repo, const flat::ChangeTable& changes, const std::vector<char>& below,
                              const Change& change) {
  constexpr std::size_t kMostRead = 256;
  if (!change.tree_ops.empty() || !repo.shallow_boundary().empty()) return true;
  std::size_t read = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (below[i] != 0) continue;
    if (++read > kMostRead) return true;
    VEK_TRY(auto ops, tree_op_count(repo, changes.hash_at(i)));
    if (ops > 0) return true;
  }
  return false;
}

}  // namespace

namespace {

// The changes of a table below a change (its dependencies and all below them), by position; a
// dependency the table lacks is below the change but leads no further, as in a state. None
// when the table lacks a dependency or the change has none.
struct ChangesBelow {
  const flat::ChangeTable* changes = nullptr;
  std::vector<char> below;
  HashSet<Hash> outside;

  static std::optional<ChangesBelow> of(const flat::ChangeTable& changes, const Change& change) {
    if (change.deps.empty()) return std::nullopt;
    const std::size_t n = changes.size();
    for (const Hash& d : change.deps)
      if (changes.find(d) == n) return std::nullopt;
    ChangesBelow out;
    out.changes = &changes;
    out.below.assign(n, 0);
    std::vector<Hash> work = change.deps;
    while (!work.empty()) {
      const Hash h = work.back();
      work.pop_back();
      const std::size_t i = changes.find(h);
      if (i == n) {
        out.outside.insert(h);
        continue;
      }
      if (out.below[i] != 0) continue;
      out.below[i] = 1;
      changes.append_deps_at(i, work);
    }
    return out;
  }

  bool contains(const Hash& h) const {
    const std::size_t i = changes->find(h);
    return i == changes->size() ? outside.contains(h) : below[i] != 0;
  }
};

// Whether the tables block read at `at` of the body (its two lengths before it) may be trusted.
bool tables_vouched(const util::Vouch& vouch, ByteView body, std::size_t at, ByteView tables) {
  return util::vouched(vouch, body.subspan(at, static_cast<std::size_t>(tables.data() + tables.size() - (body.data() + at))));
}

// Every node the change's text names a path of: the edited files, the nodes of its tree ops
// and the parents those ops place under.
std::vector<NodeId> named_nodes(const Change& change) {
  NodeSet seen;
  std::vector<NodeId> out;
  auto add = [&](const NodeId& n) {
    if (seen.insert(n).second) out.push_back(n);
  };
  for (const TreeOp& op : change.tree_ops) {
    add(op.node);
    if (op.tag == TreeOp::Tag::Create || op.tag == TreeOp::Tag::Move) add(op.parent);
  }
  for (const Edit& e : change.edits) add(e.node);
  return out;
}


// The entries of the nodes the change names in the tree before it, read from the cached state
// file's stored flattened tree. The file's tree is that tree with the tree ops of the changes
// outside it (the change itself among them) applied. When none of those ops names a node on the
// way to a named entry (the entry's node or a directory above it), none takes away a placement
// of the tree before of such a node or onto a step of that way (a parent and name the way
// passes, which another node held too there) and none replaces a mode op of the tree before, the
// view holds each named entry as the tables cut back would flatten it: what those ops add beside
// the way would have clashed with it, and the view holds no clash.
// Telling reads each change outside (at most `most_read`), which costs more than the walk of
// the tables it spares when the tree is small or the changes many. None otherwise (a change
// that cannot be read included): the tables are then walked.
std::optional<TreeEntries> entries_from_stored_view(Repo& repo, ByteView body, const flat::ChangeTable& changes,
                                                    const ChangesBelow& before, ByteView tables,
                                                    const Change& change, std::size_t most_read,
                                                    const util::Vouch& vouch) {
  if (!change.tree_ops.empty() || !repo.shallow_boundary().empty()) return std::nullopt;
  // Counted before any is read.
  if (static_cast<std::size_t>(std::count(before.below.begin(), before.below.end(), 0)) > most_read)
    return std::nullopt;
  std::vector<TreeOp> outside;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (before.below[i] != 0) continue;
    const Hash hash = changes.hash_at(i);
    auto view = view_change(repo, hash);
    if (!view) return std::nullopt;
    auto count = Change::count_tree_ops((*view)->body());
    if (!count) return std::nullopt;
    if (*count == 0) continue;
    auto streamed = Change::decode_streamed((*view)->body(), hash);
    if (!streamed) return std::nullopt;
    for (TreeOp& op : streamed->change.tree_ops) outside.push_back(std::move(op));
  }
  const std::vector<NodeId> named = named_nodes(change);
  auto found = flat::find_stored_view_nodes(body, changes.end(), named, repo::let_go_of_cache_pages, vouch);
  if (!found) return std::nullopt;
  if (outside.empty()) return std::move(found->entries);
  // The way to each entry: its nodes, and each step as a parent and the name under it. A named
  // node the view lacks counts too: an op outside may have taken it away.
  NodeSet on_the_way(named.begin(), named.end());
  std::set<std::pair<NodeId, std::string_view>> steps;
  for (const auto& [path, e] : found->entries) {
    on_the_way.insert(e.node);
    NodeId parent{};
    std::size_t from = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      auto dir = found->dirs.find(std::string_view(path).substr(0, slash));
      if (dir == found->dirs.end()) return std::nullopt;
      on_the_way.insert(dir->second);
      steps.emplace(parent, std::string_view(path).substr(from, slash - from));
      parent = dir->second;
      from = slash + 1;
    }
    steps.emplace(parent, std::string_view(path).substr(from));
  }
  // Placements the tree before holds that the ops take away.
  std::vector<OpId> taken;
  for (const TreeOp& op : outside) {
    if (on_the_way.contains(op.node)) return std::nullopt;
    // The mode op a mode change replaces may be another node's (a crafted change): not told here.
    if (op.tag == TreeOp::Tag::SetMode && before.contains(op.old.change)) return std::nullopt;
    if ((op.tag == TreeOp::Tag::Delete || op.tag == TreeOp::Tag::Move) && before.contains(op.old.change))
      taken.push_back(op.old);
  }
  if (taken.empty()) return std::move(found->entries);
  if (!tables_vouched(vouch, body, changes.end(), tables)) return std::nullopt;
  auto placed = tree::index_placements_of(tables, taken, repo::let_go_of_cache_pages);
  if (!placed || placed->size() != taken.size()) return std::nullopt;
  for (const tree::StoredPlacement& p : *placed)
    if (on_the_way.contains(p.node) || steps.contains({p.parent, std::string_view(p.name)})) return std::nullopt;
  return std::move(found->entries);
}

// Shown when the stored view served, so that VEK_TIMINGS tells which way the paths were read.
constexpr std::string_view kPathsFromTheView = "diff: paths from the stored view";

// As many changes as are worth reading to spare the walk of tables of this size.
std::size_t worth_reading(ByteView tables) {
  constexpr std::size_t kTableBytesPerRead = std::size_t{256} << 10;
  constexpr std::size_t kMostRead = 256;
  return std::min(kMostRead, tables.size() / kTableBytesPerRead);
}

}  // namespace

std::optional<TreeTables> tables_within(const TreeTables& t, const AncestorSet& within) {
  return cut_back(t, [&](const Hash& h) { return within.contains(h); });
}

Result<std::optional<std::string>> change_text_below(Repo& repo, const State& state, const Change& change) {
  using None = std::optional<std::string>;
  if (change.deps.empty()) return None{};
  // The state before the change: its dependencies and everything below them, in one walk.
  for (const Hash& d : change.deps)
    if (!state.contains_change(d)) return None{};
  auto before = std::make_unique<AncestorSet>();
  std::vector<Hash> work = change.deps;
  while (!work.empty()) {
    Hash h = work.back();
    work.pop_back();
    if (!before->insert(h).second) continue;
    if (const ChangeMeta* meta = state.change(h)) work.insert(work.end(), meta->deps.begin(), meta->deps.end());
  }
  return text_within(repo, state.tree.tables(), change, [&](const Hash& h) { return before->contains(h); });
}

Result<std::optional<std::string>> change_text_below(Repo& repo, const flat::ChangeTable& changes,
                                                     const TreeGraph& tree, const Change& change) {
  using None = std::optional<std::string>;
  auto before = ChangesBelow::of(changes, change);
  if (!before) return None{};
  auto within = [&](const Hash& h) { return before->contains(h); };
  VEK_TRY(const bool moved, tree_moved_above(repo, changes, before->below, change));
  if (!moved) {
    VEK_TRY(auto text, text_in_tree(repo, *tree.view().entries, change, within));
    return None(std::move(text));
  }
  return text_within(repo, tree.tables(), change, within);
}

Result<std::optional<std::string>> change_text_in_place(Repo& repo, const flat::ChangeTable& changes,
                                                        ByteView tree_tables, const Change& change) {
  using None = std::optional<std::string>;
  auto before = ChangesBelow::of(changes, change);
  if (!before) return None{};
  const std::function<bool(const Hash&)> within = [&](const Hash& h) { return before->contains(h); };
  auto entries = tree::index_entries_within(tree_tables, within, named_nodes(change), repo::let_go_of_cache_pages);
  if (!entries) return None{};
  VEK_TRY(auto text, text_in_tree(repo, *entries, change, within));
  return None(std::move(text));
}

std::optional<TreeEntries> named_entries_from_stored_view(Repo& repo, const Change& change, std::size_t most_read) {
  auto file = repo::cache_file_in_parts(repo);
  if (!file || file->heads.empty()) return std::nullopt;
  const flat::ChangeTable* changes = file->change_table();
  if (changes == nullptr) return std::nullopt;
  auto tables = flat::read_index_tree_tables(file->body, changes->end());
  auto before = ChangesBelow::of(*changes, change);
  if (!tables || !before) return std::nullopt;
  return entries_from_stored_view(repo, file->body, *changes, *before, *tables, change, most_read, file->voucher());
}

Result<CachedChangeText> change_text_from_cache(Repo& repo, const Change& change) {
  // Of a large tree's file only the stretches read are checked, where its side file serves.
  auto file = repo::cache_file_in_parts(repo);
  if (!file || file->heads.empty()) return CachedChangeText{};
  const flat::ChangeTable* changes = file->change_table();
  if (changes == nullptr) return CachedChangeText{};
  const util::Vouch vouch = file->voucher();
  // The few paths the change names are read from the tree tables in place; the whole tree is
  // decoded only when they cannot be told that way.
  if (auto tables = flat::read_index_tree_tables(file->body, changes->end())) {
    if (auto before = ChangesBelow::of(*changes, change))
      if (auto entries = entries_from_stored_view(repo, file->body, *changes, *before, *tables, change,
                                                  worth_reading(*tables), vouch)) {
        timings::start(kPathsFromTheView).finish();
        auto within = [&](const Hash& h) { return before->contains(h); };
        VEK_TRY(auto text, text_in_tree(repo, *entries, change, within));
        return CachedChangeText{true, std::move(text)};
      }
    if (tables_vouched(vouch, file->body, changes->end(), *tables)) {
      VEK_TRY(auto text, change_text_in_place(repo, *changes, *tables, change));
      if (text) return CachedChangeText{true, std::move(text)};
    }
  }
  if (!file->vouch(file->body)) return CachedChangeText{};
  auto tree = flat::read_index_tree(file->body, changes->end(), file->owner);
  if (!tree) return CachedChangeText{};
  VEK_TRY(auto text, change_text_below(repo, *changes, *tree, change));
  return CachedChangeText{true, std::move(text)};
}

namespace {

// Ancestry as the change records of a table tell it: a change the table lacks leads no further,
// as in a state that lacks it.
class TableAncestry final : public AncestryOracle {
 public:
  explicit TableAncestry(const flat::ChangeTable& changes) : changes_(changes) {}
  bool descends_from(const Hash& a, const Hash& b) const override {
    if (a == b) return true;
    auto [it, fresh] = sets_.try_emplace(a);
    if (fresh) {
      std::vector<Hash> work;
      auto push_deps = [&](const Hash& h) {
        const std::size_t i = changes_.find(h);
        if (i == changes_.size()) return;
        changes_.append_deps_at(i, work);
      };
      push_deps(a);
      while (!work.empty()) {
        const Hash h = work.back();
        work.pop_back();
        if (it->second.insert(h).second) push_deps(h);
      }
    }
    return it->second.contains(b);
  }

 private:
  const flat::ChangeTable& changes_;
  mutable HashMap<Hash, AncestorSet> sets_;
};

bool unread_insert(const Edit& e) { return e.tag == Edit::Tag::Insert && e.lines.len() == 0; }

// The record with only the edits of changes `within` keeps, and their texts' references. None
// for a record built on a stored graph: which changes that holds cannot be told.
template <class Within>
std::optional<std::shared_ptr<DeferredGraph>> record_within(const DeferredGraph& record, const Within& within) {
  state::decode_stored(record);
  if (record.base.kind != GraphBase::Kind::None) return std::nullopt;
  auto out = std::make_shared<DeferredGraph>();
  std::size_t ref = 0;
  for (const PendingEdits& p : record.pending) {
    const bool kept = within(p.change);
    for (const Edit& e : p.edits) {
      if (!unread_insert(e)) continue;
      if (ref >= record.text_refs.size()) return std::nullopt;
      if (kept) out->text_refs.push_back(record.text_refs[ref]);
      ++ref;
    }
    if (kept) out->pending.push_back(p);
  }
  return out;
}

// A record as the file stores it (after its node id), decoded on first use as a record of the
// whole body's map would be; its graph key is its last 32 bytes.
std::shared_ptr<const DeferredGraph> stored_record(ByteView stored, const std::shared_ptr<const void>& owner) {
  auto out = std::make_shared<DeferredGraph>();
  out->stored = stored;
  out->stored_owner = owner;
  out->key.set(Hash::from(stored.last(32)));
  out->undecoded.set(true);
  return out;
}

// Whether the view has every line the change's edits of the node name: the lines it deletes
// and those it inserts after. A view knows the alive lines only; where the change names another,
// the graph is built.
bool view_holds_named_lines(const FileView& view, const Change& change, const NodeId& node) {
  for (const Edit& e : change.edits) {
    if (e.node != node) continue;
    if (e.tag == Edit::Tag::Insert && e.after.is_atom() && !e.after.atom.change.is_zero() &&
        !view.position(e.after.atom))
      return false;
    if (e.tag != Edit::Tag::Delete) continue;
    for (const AtomRange& r : e.atoms)
      for (std::uint32_t k = r.from, end = snapshot::rendered_end(r); k < end; ++k)
        if (!view.position(AtomId{r.change, k})) return false;
  }
  return true;
}

// The graphs built here kept as views for the next command that shows the change, as a status
// or diff of the working copy keeps those it builds: rendered in the order the table's ancestry
// gives, which is the state's, and only when that has no conflict. Short files' too: their
// lines come from the changes that wrote them, and a first change of a large tree, which wrote
// most, is read whole for any one of them.
void keep_views_of_built(Repo& repo, const State& graphs, const AncestryOracle& ancestry, const TreeEntries& entries,
                         const std::vector<std::pair<NodeId, Hash>>& built) {
  NodeSet plain;  // plain text files, as a status keeps views of those alone
  for (const auto& [path, e] : entries)
    if (e.kind == NodeKind::File && !e.mode.opaque) plain.insert(e.node);
  std::size_t kept = 0;
  for (const auto& [node, key] : built) {
    if (kept >= repo::kMostViewsKept) return;
    if (!plain.contains(node)) continue;
    const FileGraph* g = snapshot::loaded_graph(graphs, node);
    if (g == nullptr) continue;
    const std::vector<Section> sections = graph::order(*g, ancestry);
    if (!std::all_of(sections.begin(), sections.end(), [](const Section& s) { return s.is_run(); })) continue;
    const Bytes bytes = lines::render(*g, sections, [](const Hash& h) { return h.fmt_short(); });
    kept += repo::keep_rendered_view(repo, node, key, *g, sections, bytes) ? 1 : 0;
  }
}

// Whether rendering the edit reads the graph of its file: its deleted lines, or an insert
// placed after a line of an earlier change.
bool reads_graph(const Edit& e) {
  if (e.tag == Edit::Tag::Delete) return true;
  return e.tag == Edit::Tag::Insert && e.after.is_atom() && !e.after.atom.change.is_zero();
}

}  // namespace

Result<std::optional<std::vector<snapshot::FileDiff>>> change_records_from_cache(Repo& repo, const Change& change,
                                                                                bool hunks) {
  using None = std::optional<std::vector<snapshot::FileDiff>>;
  // A shallow state may hold what its table lacks; such a history takes the full way.
  if (!repo.shallow_boundary().empty()) return None{};
  auto file = repo::cache_file_in_parts(repo);
  if (!file || file->heads.empty()) return None{};
  const flat::ChangeTable* changes = file->change_table();
  if (changes == nullptr) return None{};
  auto before = ChangesBelow::of(*changes, change);
  if (!before) return None{};
  const std::function<bool(const Hash&)> within = [&](const Hash& h) { return before->contains(h); };
  const util::Vouch vouch = file->voucher();

  auto tables = flat::read_index_tree_tables(file->body, changes->end());
  if (!tables) return None{};
  auto entries =
      entries_from_stored_view(repo, file->body, *changes, *before, *tables, change, worth_reading(*tables), vouch);
  if (entries) timings::start(kPathsFromTheView).finish();
  if (!entries && tables_vouched(vouch, file->body, changes->end(), *tables))
    entries = tree::index_entries_within(*tables, within, named_nodes(change), repo::let_go_of_cache_pages);
  if (!entries) return None{};
  if (!hunks) return None(snapshot::file_records(change, *entries));

  std::vector<NodeId> nodes;
  {
    NodeSet seen;
    for (const Edit& e : change.edits)
      if (reads_graph(e) && seen.insert(e.node).second) nodes.push_back(e.node);
  }
  const TableAncestry ancestry(*changes);
  State graphs = State::new_history_only();
  snapshot::BaseViews views;
  if (!nodes.empty()) {
    // Each file's record is found by a search of the record starts, where the file lists them:
    // a large tree's records are tens of megabytes, and walking them all cost more than the rest
    // of the command. A file without the starts has its records walked whole, once.
    std::optional<State::DeferredMap> all;
    for (const NodeId& node : nodes) {
      std::shared_ptr<const DeferredGraph> record;
      if (!all) {
        if (auto stored = flat::find_index_record(file->body, changes->end(), node, vouch))
          record = stored_record(*stored, file->owner);
      }
      if (!record) {
        if (!all) {
          if (!file->vouch(file->body)) return None{};
          auto records = flat::read_index_deferred(file->body, changes->end(), file->owner);
          if (!records) return None{};
          all = std::move(*records);
        }
        auto it = all->find(node);
        if (it == all->end()) return None{};
        record = it->second;
      }
      auto cut = record_within(*record, within);
      if (!cut) return None{};
      graphs.deferred->insert_or_assign(node, std::move(*cut));
    }
    // A file's kept view of the state before the change stands in for its graph when it holds
    // every line the change names there: building the graph reads the lines of every change
    // that wrote the file, a first change of a large tree read whole among them.
    std::vector<NodeId> build;
    std::vector<std::pair<NodeId, Hash>> keyed;
    for (const NodeId& node : nodes) {
      const auto key = graphs.graph_key(node);
      auto view = key ? repo::read_file_view(repo, node, *key) : std::nullopt;
      if (view && view_holds_named_lines(*view, change, node)) {
        views.emplace(node, std::make_shared<const FileView>(std::move(*view)));
        continue;
      }
      build.push_back(node);
      // A sound view that lacks a line named here stays as it is.
      if (key && !view) keyed.emplace_back(node, *key);
    }
    if (!build.empty()) {
      RepoBlobSource blobs(repo);
      if (auto built = graphs.load_graphs_of(build, blobs); !built)
        return std::unexpected(Error::from_object(std::move(built.error())));
      keep_views_of_built(repo, graphs, ancestry, *entries, keyed);
    }
  }
  return None(snapshot::render_diff(
      change, [&](const NodeId& node) { return snapshot::loaded_graph(graphs, node); }, ancestry, *entries, views));
}

}  // namespace vek::history
