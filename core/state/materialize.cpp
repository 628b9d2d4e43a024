// Materializing runs one task per entry on the thread pool; results keep the entries' order.
#include "core/state/materialize.hpp"

#include <algorithm>
#include <tuple>

#include "core/error/unreachable.hpp"
#include "core/util/huge_pages.hpp"
#include "core/util/parallel.hpp"
#include "core/graph/render.hpp"

namespace vek {

namespace {

std::vector<Section> order_of(const State& s, const FileGraph& g) { return graph::order(g, s); }

Bytes render(const State& s, const FileGraph& g, const std::vector<Section>& sections) {
  return lines::render(g, sections, [&s](const Hash& h) { return s.change_label(h); });
}

Bytes line_copy(const FileGraph& g, const AtomId& id) {
  auto t = g.line_text(id);
  return t ? Bytes(t->begin(), t->end()) : Bytes{};
}

bool versions_content(const TreeEntry& e) {
  return e.kind == NodeKind::Symlink || e.kind == NodeKind::Subrepo || (e.kind == NodeKind::File && e.mode.opaque);
}

bool skippable(const TreeEntry& e) { return e.kind == NodeKind::File && !e.mode.opaque; }

// Below this many atoms in all the graphs to render, they are rendered on the calling thread.
// A worker renders into its own arena's fresh memory, faulted in 4 KiB at a time, while this
// thread reuses the pages it has: two long files (some 13,000 atoms) rendered side by side
// took longer than one after the other.
constexpr std::size_t kRenderSideBySideAtoms = 65536;

// A large tree's map and set take tens of megabytes of fresh memory, node by node: faulted in
// 4 KiB at a time, that costs more than building them.
constexpr std::size_t kLargeTree = 16384;
constexpr std::size_t kBytesPerFile = 320;  // a map node, a set node and the allocator's headers

// Renders the listed entries, in their order.
std::vector<MaterializedFile> render_listed(const State& s, std::span<const TreeEntries::value_type* const> todo) {
  // Only a file graph to render is worth a thread. Directories, versioned contents and files
  // without a graph are made here: a status with every file skipped still lists the tree's
  // directories, and a loop over them would start the pool for nothing.
  std::vector<MaterializedFile> results(todo.size());
  std::vector<std::size_t> graphs;
  std::size_t atoms = 0;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    const TreeEntry& e = todo[i]->second;
    if (const FileGraph* g = e.kind == NodeKind::File && !versions_content(e) ? s.file_graph(e.node) : nullptr) {
      graphs.push_back(i);
      atoms += g->atoms().size();
    } else {
      results[i] = s.materialize_file(e);
    }
  }
  const auto render = [&](std::size_t k) { results[graphs[k]] = s.materialize_file(todo[graphs[k]]->second); };
  if (atoms < kRenderSideBySideAtoms) {
    for (std::size_t k = 0; k < graphs.size(); ++k) render(k);
  } else {
    util::parallel_for(std::size_t{0}, graphs.size(), render);
  }
  return results;
}

// The partial form: the listed entries alone, rendered.
MaterializedState listed_state(const State& s, std::vector<TreeProblem> problems,
                               std::shared_ptr<const TreeEntries> entries,
                               std::span<const TreeEntries::value_type* const> todo) {
  std::vector<MaterializedFile> results = render_listed(s, todo);
  if (todo.size() >= kLargeTree) util::prefer_huge_pages_for_next(todo.size() * kBytesPerFile);
  MaterializedState out;
  out.problems = std::move(problems);
  out.entries = std::move(entries);
  out.partial = true;
  for (std::size_t i = 0; i < todo.size(); ++i)
    out.files.emplace_hint(out.files.end(), todo[i]->first, std::move(results[i]));
  return out;
}

// `skip`, when given, has one mark per entry in path order; a marked plain text file is left
// unrendered.
MaterializedState collect(const State& s, std::vector<TreeProblem> problems, std::shared_ptr<const TreeEntries> entries,
                          std::span<const char> skip) {
  // Only the files to render go to the pool; the skipped ones (usually nearly all of a large
  // tree) are built straight into the map, without a rendered copy to move.
  std::vector<char> skipped(entries->size(), 0);
  std::vector<const TreeEntries::value_type*> todo;
  std::size_t skipped_count = 0;
  {
    std::size_t i = 0;
    for (const auto& item : *entries) {
      const bool skip_it = !skip.empty() && skip[i] != 0 && skippable(item.second);
      skipped[i++] = skip_it ? 1 : 0;
      if (skip_it) ++skipped_count;
      else todo.push_back(&item);
    }
  }
  std::vector<MaterializedFile> results = render_listed(s, todo);

  if (entries->size() >= kLargeTree) util::prefer_huge_pages_for_next(entries->size() * kBytesPerFile);

  MaterializedState out;
  out.problems = std::move(problems);
  out.entries = entries;
  // The map and the set of unrendered paths are independent: a large tree builds the set on
  // the pool while this thread builds the map in the memory made ready for it above.
  auto build_files = [&] {
    std::size_t i = 0, next = 0;
    for (const auto& [path, e] : *entries) {
      // The entries come in path order: each goes at the end.
      if (skipped[i++]) {
        out.files.emplace_hint(out.files.end(), std::piecewise_construct, std::forward_as_tuple(path),
                               std::forward_as_tuple(MaterializedContent::text({}, {}), e.node, e.mode, e.kind));
      } else {
        out.files.emplace_hint(out.files.end(), path, std::move(results[next++]));
      }
    }
  };
  auto build_unrendered = [&] {
    if (skipped_count == 0) return;
    std::size_t i = 0;
    for (const auto& [path, e] : *entries)
      if (skipped[i++]) out.unrendered.emplace_hint(out.unrendered.end(), path);
  };
  util::parallel_invoke(skipped_count * 400, build_files, build_unrendered);
  return out;
}

}  // namespace

bool MaterializedFile::is_conflicted() const {
  switch (content.kind) {
    case MaterializedContent::Kind::Versions: return versions_conflict(content.versions);
    case MaterializedContent::Kind::Directory: return false;
    case MaterializedContent::Kind::Text: return sections_conflict(content.sections);
  }
  return false;
}

bool sections_conflict(std::span<const Section> sections) {
  return std::any_of(sections.begin(), sections.end(), [](const Section& x) { return !x.is_run(); });
}

bool versions_conflict(std::span<const Hash> versions) { return versions.size() > 1; }

// The one conflict test of a rendered state: the snapshot, commit, status and the conflict
// report all ask it, so a state never counts as conflicted for one and clean for another.
bool State::has_conflicts(const MaterializedState& rendered) {
  if (!rendered.problems.empty()) return true;
  for (const auto& [path, f] : rendered.files)
    if (f.kind != NodeKind::Dir && f.is_conflicted()) return true;
  return false;
}

MaterializedState MaterializedState::from_entries(std::shared_ptr<const TreeEntries> entries,
                                                  std::vector<TreeProblem> problems,
                                                  std::vector<std::pair<std::string, MaterializedFile>> files) {
  MaterializedState out;
  out.entries = std::move(entries);
  out.problems = std::move(problems);
  for (auto& [path, f] : files) out.files.insert_or_assign(std::move(path), std::move(f));
  return out;
}

MaterializedFile State::materialize_file(const TreeEntry& entry) const {
  const State& s = *this;
  MaterializedFile f;
  f.node = entry.node;
  f.mode = entry.mode;
  f.kind = entry.kind;
  if (versions_content(entry)) {
    f.content = MaterializedContent::of_versions(s.binary_versions(entry.node));
  } else if (entry.kind == NodeKind::Dir) {
    f.content = MaterializedContent::directory();
  } else if (const FileGraph* g = s.file_graph(entry.node)) {
    auto sections = order_of(s, *g);
    Bytes bytes = render(s, *g, sections);
    f.content = MaterializedContent::text(std::move(bytes), std::move(sections));
  } else {
    f.content = MaterializedContent::text({}, {});
  }
  return f;
}

bool MaterializedState::is_unrendered(const std::string& path) const {
  if (!partial) return unrendered.contains(path);
  return entries && !files.contains(path) && entries->contains(path);
}

void MaterializedState::make_whole() {
  if (!partial) return;
  partial = false;
  if (!entries) return;
  auto f = files.begin();
  for (const auto& [path, e] : *entries) {
    while (f != files.end() && f->first < path) ++f;
    if (f != files.end() && f->first == path) continue;
    files.emplace_hint(f, std::piecewise_construct, std::forward_as_tuple(path),
                       std::forward_as_tuple(MaterializedContent::text({}, {}), e.node, e.mode, e.kind));
    unrendered.emplace_hint(unrendered.end(), path);
  }
}

MaterializedState materialize_partial(const State& state, std::span<const char> skip) {
  auto [problems, entries] = state.tree_entries();
  if (skip.size() != entries->size()) VEK_UNREACHABLE("materializing: one mark per tree entry is needed");
  std::vector<const TreeEntries::value_type*> listed;
  std::size_t i = 0;
  for (const auto& item : *entries)
    if (skip[i++] == 0 || !skippable(item.second)) listed.push_back(&item);
  return listed_state(state, std::move(problems), std::move(entries), listed);
}

MaterializedState materialize_listed(const State& state, std::span<const TreeEntries::value_type* const> listed) {
  auto [problems, entries] = state.tree_entries();
  return listed_state(state, std::move(problems), std::move(entries), listed);
}

MaterializedState State::materialize() const {
  const State& s = *this;
  if (s.deferred && !s.deferred->empty())
    VEK_UNREACHABLE("materializing a state needs every file graph; this state was loaded for history only");
  auto [problems, entries] = s.tree_entries();
  return collect(s, std::move(problems), std::move(entries), {});
}

MaterializedState State::materialize_except(const NodeSet& skip) const {
  auto [problems, entries] = tree_entries();
  std::vector<char> marks;
  marks.reserve(entries->size());
  for (const auto& [path, e] : *entries) marks.push_back(skip.contains(e.node) ? 1 : 0);
  return collect(*this, std::move(problems), std::move(entries), marks);
}

MaterializedState State::materialize_skipping(std::span<const char> skip) const {
  auto [problems, entries] = tree_entries();
  if (skip.size() != entries->size()) VEK_UNREACHABLE("materializing: one mark per tree entry is needed");
  return collect(*this, std::move(problems), std::move(entries), skip);
}

std::optional<std::pair<std::string, MaterializedFile>> State::materialize_path(std::string_view path) const {
  auto entries = tree.view().entries;
  auto it = entries->find(std::string(path));
  if (it == entries->end()) return std::nullopt;
  return std::pair{it->first, materialize_file(it->second)};
}

std::pair<Bytes, bool> State::render_text(const NodeId& node) const {
  const State& s = *this;
  const FileGraph* g = s.file_graph(node);
  if (!g) return {Bytes{}, false};
  auto sections = order_of(s, *g);
  return {render(s, *g, sections), sections_conflict(sections)};
}

std::vector<std::pair<AtomId, Bytes>> State::file_lines_with_vertices(const NodeId& node) const {
  const State& s = *this;
  std::vector<std::pair<AtomId, Bytes>> out;
  const FileGraph* g = s.file_graph(node);
  if (!g) return out;
  auto sections = order_of(s, *g);
  for (const auto& id : graph::flatten_order(sections)) out.emplace_back(id, line_copy(*g, id));
  return out;
}

FileDiffBase State::file_diff_base(const NodeId& node) const {
  const State& s = *this;
  FileDiffBase out;
  const FileGraph* g = s.file_graph(node);
  if (!g) return out;
  std::set<Hash> changes;
  for (const auto& sec : order_of(s, *g)) {
    switch (sec.kind) {
      case Section::Kind::Run:
        for (const auto& id : sec.run) out.clean.emplace_back(id, line_copy(*g, id));
        break;
      case Section::Kind::Conflict:
        for (const auto& side : sec.sides)
          for (const auto& id : side) {
            out.conflict_atoms.push_back(id);
            changes.insert(id.change);
          }
        break;
      case Section::Kind::DeleteConflict:
        for (const auto& id : sec.deleted) {
          changes.insert(id.change);
          if (const Atom* a = g->atom(id)) changes.insert(a->deleters.begin(), a->deleters.end());
        }
        for (const auto& id : sec.other) {
          out.conflict_atoms.push_back(id);
          changes.insert(id.change);
        }
        break;
    }
  }
  out.conflict_changes.assign(changes.begin(), changes.end());
  return out;
}

}  // namespace vek
