// The builder's steps for one path: add, modify, rename, remove, and what they share.
#include <cstring>

#include "core/diff/line_diff.hpp"
#include "core/ops/snapshot/builder.hpp"
#include "core/ops/snapshot/loaded_graph.hpp"
#include "core/ops/snapshot/text_checks.hpp"
#include "core/repo/repo.hpp"
#include "core/state/materialize.hpp"
#include "core/store/blob_hash.hpp"
#include "core/timings/timings.hpp"
#include "core/tree/stop.hpp"
#include "core/util/parallel.hpp"
#include "core/worktree/beneath.hpp"

namespace vek::snapshot {

namespace {

std::pair<std::string_view, std::string_view> split_parent(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

bool same_bytes(const Bytes& a, const Bytes& b) { return a == b; }

// The lines of the node's graph with their vertices; none when the graph is not built.
std::vector<std::pair<AtomId, Bytes>> lines_with_vertices(const State& s, const NodeId& node) {
  if (loaded_graph(s, node) == nullptr) return {};
  return s.file_lines_with_vertices(node);
}

Lines lines_of(const std::shared_ptr<const Bytes>& text) { return Lines::make(text); }

void append_edits(ChangeBuilder& b, std::vector<Edit>&& edits) {
  for (Edit& e : edits) b.edits.push_back(std::move(e));
}

// A set-mode op for the node of a path; only a node with one mode record can get one.
void set_mode(ChangeBuilder& b, const TreeEntry& t, bool exec, bool opaque) {
  if (t.mode_op) b.tree_ops.push_back(TreeOp::set_mode(t.node, *t.mode_op, Mode{exec, opaque}));
}

// Line edits of a changed text against the base's rendering, where the rendering alone tells
// each line's vertex; none where the graph's lines are needed.
std::optional<std::vector<Edit>> text_diff_alone(const MaterializedFile& base, ByteView text) {
  // A file of one run (the usual case) is diffed against that run as it stands.
  const std::vector<Section>& sections = base.content.sections;
  const bool one_run = sections.size() == 1 && sections[0].is_run();
  std::vector<AtomId> flattened;
  if (!one_run) flattened = graph::flatten_order(sections);
  const std::span<const AtomId> vertices = one_run ? std::span(sections[0].run) : std::span(flattened);
  std::vector<ByteView> old_lines = diff::split_lines(base.content.bytes);
  if (old_lines.size() != vertices.size()) return std::nullopt;
  return diff::diff_lines(base.node, vertices, old_lines, text);
}

// Line edits of a changed text against the base's rendering: worked out ahead when
// diff_texts_ahead took this very file, else here.
std::vector<Edit> text_diff(ChangeBuilder& b, const std::string& path, const ScannedEntry& e,
                            const MaterializedFile& base, ByteView text) {
  if (auto ahead = b.diffed.find(path);
      ahead != b.diffed.end() && ahead->second.entry == &e && ahead->second.base == &base) {
    std::vector<Edit> out = std::move(ahead->second.edits);
    b.diffed.erase(ahead);
    return out;
  }
  auto span = timings::now_if_enabled();
  std::vector<Edit> out;
  if (auto alone = text_diff_alone(base, text))
    out = std::move(*alone);
  else
    out = diff::diff_file(base.node, lines_with_vertices(b.base, base.node), text);
  timings::record_since(span, "build: text diff");
  return out;
}

}  // namespace

ChangeBuilder::ChangeBuilder(Repo& r, const State& s, const RenderedBase& rb, const CreatedByPath& c, AttributeRules ru,
                             const BuildOptions& options)
    : rules(std::move(ru)),
      repo(r),
      base(s),
      rendered(rb),
      created(c),
      deterministic(options.deterministic),
      seed(options.seed) {
  dirs.emplace("", NodeId{});
}

const NodeId* ChangeBuilder::known_dir(const std::string& path) {
  if (auto it = dirs.find(path); it != dirs.end()) return &it->second;
  // A base directory is looked up when first asked for: a build of a few paths on a large
  // tree asks for few of them.
  if (!rendered.entries) return nullptr;
  auto e = rendered.entries->find(path);
  if (e == rendered.entries->end() || e->second.kind != NodeKind::Dir) return nullptr;
  return &dirs.emplace(path, e->second.node).first->second;
}

const TreeEntry& ChangeBuilder::tree_entry(std::string_view path) const {
  if (rendered.entries) {
    auto it = rendered.entries->find(std::string(path));
    if (it != rendered.entries->end()) return it->second;
  }
  tree::stop_program("a rendered base path has no tree entry");
}

NodeId derived_node_id(const std::array<std::uint8_t, 32>& seed, std::string_view path, NodeKind kind) {
  hash::Hasher h;
  static constexpr std::uint8_t kTag[] = {'v', 'e', 'k', ' ', 'n', 'o', 'd', 'e', ' ', '1', 0};
  h.update(kTag);
  h.update(seed);
  const std::uint8_t k = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  h.update(ByteView(&k, 1));
  h.update(as_bytes(path));
  Hash d = h.finalize();
  NodeId id;
  std::memcpy(id.bytes.data(), d.bytes.data(), id.bytes.size());
  if (id.is_zero()) id.bytes[15] = 1;
  return id;
}

NodeId node_id_for(ChangeBuilder& b, std::string_view path, NodeKind kind) {
  if (auto it = b.created.find(std::string(path)); it != b.created.end() && it->second.second == kind)
    return it->second.first;
  if (b.deterministic == 1) return derived_node_id(b.seed, path, kind);
  return NodeId::random();
}

NodeId ensure_dir(ChangeBuilder& b, std::string_view dir) {
  if (const NodeId* known = b.known_dir(std::string(dir))) return *known;
  NodeId parent{};
  std::size_t start = 0;
  while (start <= dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    std::string prefix(dir.substr(0, end));
    std::string name(dir.substr(start, end - start));
    start = end + 1;
    if (const NodeId* known = b.known_dir(prefix)) {
      parent = *known;
      continue;
    }
    std::optional<NodeId> node;
    if (b.deterministic == 1) {
      if (!b.placements) b.placements = b.base.tree.placements_by_name();
      if (auto p = b.placements->find(PlaceKey{parent, name}); p != b.placements->end()) {
        node = p->second.first;
        b.tree_ops.push_back(TreeOp::move(*node, p->second.second, parent, name));
      }
    }
    if (!node) {
      node = node_id_for(b, prefix, NodeKind::Dir);
      b.tree_ops.push_back(TreeOp::create(*node, NodeKind::Dir, Mode{}, parent, name));
    }
    b.dirs.emplace(std::move(prefix), *node);
    parent = *node;
  }
  return parent;
}

bool is_binary(const ScannedEntry& entry, const Attributes& attrs) {
  if (entry.content_hash) return true;
  if (entry.kind == NodeKind::Symlink || entry.kind == NodeKind::Subrepo) return true;
  if (attrs.binary == Attributes::IsBinary) return true;
  const Bytes& c = *entry.content;
  return std::memchr(c.data(), 0, std::min(c.size(), kBinaryProbe)) != nullptr;
}

bool is_binary(const ChangeBuilder& b, std::string_view path, const ScannedEntry& entry) {
  return is_binary(entry, b.attributes(path));
}

std::shared_ptr<const Bytes> normalize_eol(const Attributes& attrs, const std::shared_ptr<const Bytes>& content) {
  if (attrs.eol == Attributes::Unset) return content;
  const Bytes& in = *content;
  if (std::memchr(in.data(), '\r', in.size()) == nullptr) return content;
  Bytes out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    if (!(in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')) out.push_back(in[i]);
  return std::make_shared<const Bytes>(std::move(out));
}

// A streamed file's content, stored from the file a window at a time unless held already. The
// file is read again: one that changed since the scan hashed it gives another id, and is
// refused rather than recorded under hashes that are not its own.
Result<void> store_streamed(ChangeBuilder& b, const std::string& path, const Hash& scanned, bool nocompress) {
  if (b.repo.store.reuse(scanned)) return {};
  auto fd = repo::Beneath(b.repo.file_system(), b.repo.root).open(path);
  if (!fd) {
    if (fd.error().kind == Error::Kind::Io && fd.error().io().not_found())
      return fail_msg(path + ": no longer reachable in the working copy; try again");
    return std::unexpected(std::move(fd.error()));
  }
  auto stored = b.repo.store_blob_from_file(fd->fd, nocompress);
  if (!stored) return std::unexpected(Error::from_store(std::move(stored.error())));
  if (stored->id != scanned) return fail_msg(path + ": changed while it was being recorded; try again");
  return {};
}

Result<Hash> store_opaque(ChangeBuilder& b, const std::string& path, const ScannedEntry& entry, bool nocompress) {
  Hash h;
  if (entry.content_hash) {
    h = *entry.content_hash;
    if (entry.streamed) {
      if (auto r = store_streamed(b, path, h, nocompress); !r) return std::unexpected(std::move(r.error()));
    }
  } else {
    auto stored = b.repo.store_blob_batched(*entry.content, nocompress);
    if (!stored) return std::unexpected(Error::from_store(std::move(stored.error())));
    h = *stored;
  }
  b.stored_contents.insert_or_assign(path, h);
  return h;
}

Result<void> add_path(ChangeBuilder& b, const std::string& path, const ScannedEntry& entry) {
  auto [parent_path, name] = split_parent(path);
  const NodeId parent = ensure_dir(b, parent_path);
  const NodeId node = node_id_for(b, path, entry.kind);
  const Attributes attrs = b.attributes(path);
  const bool opaque = is_binary(entry, attrs);
  b.tree_ops.push_back(TreeOp::create(node, entry.kind, Mode{entry.executable, opaque}, parent, std::string(name)));
  if (opaque) {
    auto h = store_opaque(b, path, entry, attrs.nocompress);
    if (!h) return std::unexpected(std::move(h.error()));
    b.edits.push_back(Edit::replace(node, std::nullopt, *h));
  } else {
    auto text = normalize_eol(attrs, entry.content);
    if (!text->empty()) b.edits.push_back(Edit::insert(node, Vertex::start(), Vertex::end(), lines_of(text)));
  }
  b.path_changes.push_back({path, PathChangeKind::Added});
  return {};
}

Result<void> modify_path(ChangeBuilder& b, const std::string& path, const ScannedEntry& e,
                         const MaterializedFile& base) {
  if (base.kind != e.kind) {
    const std::size_t before = b.path_changes.size();
    remove_path(b, path, base);
    auto added = add_path(b, path, e);
    if (!added) return added;
    b.path_changes.resize(before);
    b.path_changes.push_back({path, PathChangeKind::Modified});
    return {};
  }

  const TreeEntry& t = b.tree_entry(path);
  // Without a single mode record the node cannot take a set-mode op, and the bits count as equal.
  const bool exec_differs = t.mode_op.has_value() && e.executable != base.mode.exec;
  auto change = [&](PathChangeKind k) { b.path_changes.push_back({path, k}); };

  if (e.clean) {
    if (exec_differs) {
      set_mode(b, t, e.executable, false);
      change(PathChangeKind::ModeChanged);
    }
    return {};
  }

  const Attributes attrs = b.attributes(path);
  const bool opaque = is_binary(e, attrs);
  const MaterializedContent& content = base.content;

  if (content.kind == MaterializedContent::Kind::Versions) {
    const std::vector<Hash>& versions = content.versions;
    const Hash new_hash = e.content_hash ? *e.content_hash : repo::blob_hash(*e.content);
    if (opaque && e.kind == NodeKind::File) b.stored_contents.insert_or_assign(path, new_hash);
    const bool is_file = e.kind == NodeKind::File;
    if (versions_conflict(versions)) {
      // An opaque conflict: keeping one side changes nothing, anything else leaves it open.
      // An executable bit changed meanwhile is still recorded.
      const bool kept = std::find(versions.begin(), versions.end(), new_hash) != versions.end();
      if (is_file && exec_differs) set_mode(b, t, e.executable, true);
      if (!kept)
        change(PathChangeKind::ConflictEdited);
      else if (is_file && exec_differs)
        change(PathChangeKind::ModeChanged);
      return {};
    }
    if (versions.size() == 1 && versions[0] == new_hash) {
      if (is_file && exec_differs) {
        set_mode(b, t, e.executable, true);
        change(PathChangeKind::ModeChanged);
      }
      return {};
    }
    std::optional<Hash> old;
    if (!versions.empty()) old = versions[0];
    if (!is_file || opaque) {
      auto h = store_opaque(b, path, e, attrs.nocompress);
      if (!h) return std::unexpected(std::move(h.error()));
      // A new content and a new executable bit: both are kept.
      if (is_file && exec_differs) set_mode(b, t, e.executable, true);
      b.edits.push_back(Edit::replace(base.node, old, *h));
      change(PathChangeKind::Modified);
      return {};
    }
    // An opaque file that became text.
    auto text = normalize_eol(attrs, e.content);
    set_mode(b, t, e.executable, false);
    b.edits.push_back(Edit::replace(base.node, old, std::nullopt));
    if (!text->empty()) b.edits.push_back(Edit::insert(base.node, Vertex::start(), Vertex::end(), lines_of(text)));
    change(PathChangeKind::Modified);
    return {};
  }

  if (content.kind != MaterializedContent::Kind::Text || b.rendered.is_unrendered(path)) return {};

  if (!sections_conflict(content.sections)) {
    if (opaque) {
      // A text that became opaque: its lines go, the content is stored whole.
      set_mode(b, t, e.executable, true);
      // The lines as rendered: the same as the graph's in its order, and known also where a
      // kept view stood in for the graph.
      const std::vector<AtomId> atoms = graph::flatten_order(content.sections);
      if (auto ranges = diff::ranges_of(atoms); !ranges.empty()) b.edits.push_back(Edit::remove(base.node, ranges));
      auto h = store_opaque(b, path, e, attrs.nocompress);
      if (!h) return std::unexpected(std::move(h.error()));
      b.edits.push_back(Edit::replace(base.node, std::nullopt, *h));
      change(PathChangeKind::Modified);
      return {};
    }
    auto text = normalize_eol(attrs, e.content);
    bool modified = false;
    if (!same_bytes(*text, content.bytes)) {
      auto edits = text_diff(b, path, e, base, *text);
      modified = !edits.empty();
      append_edits(b, std::move(edits));
    }
    if (exec_differs) set_mode(b, t, e.executable, false);
    if (modified)
      change(PathChangeKind::Modified);
    else if (exec_differs)
      change(PathChangeKind::ModeChanged);
    return {};
  }

  // A conflicted text. Its lines are compared with the file's, so a streamed file is read
  // whole here after all.
  std::shared_ptr<const Bytes> bytes = e.content;
  if (e.streamed) {
    auto read = repo::Beneath(b.repo.file_system(), b.repo.root).read(path);
    if (!read) return std::unexpected(std::move(read.error()));
    bytes = std::make_shared<const Bytes>(std::move(*read));
  }
  auto text = normalize_eol(attrs, bytes);
  if (same_bytes(*text, content.bytes) || has_conflict_markers(*bytes)) {
    // Saved as rendered, or edited with markers left in: the conflict stays open. An executable
    // bit changed meanwhile is still recorded.
    if (exec_differs) set_mode(b, t, e.executable, false);
    if (!same_bytes(*text, content.bytes))
      change(PathChangeKind::ConflictEdited);
    else if (exec_differs)
      change(PathChangeKind::ModeChanged);
    return {};
  }
  FileDiffBase fdb = b.base.file_diff_base(base.node);
  if (!fdb.conflict_atoms.empty()) b.edits.push_back(Edit::remove(base.node, diff::ranges_of(fdb.conflict_atoms)));
  append_edits(b, diff::diff_file(base.node, fdb.clean, *text));
  b.resolved_from.insert(fdb.conflict_changes.begin(), fdb.conflict_changes.end());
  b.touches_conflict = 1;
  if (exec_differs) set_mode(b, t, e.executable, false);
  change(PathChangeKind::Resolved);
  return {};
}

Result<void> rename_path(ChangeBuilder& b, const std::string& old_path, const std::string& new_path,
                         const ScannedEntry& entry, const MaterializedFile& old_base) {
  const TreeEntry& t = b.tree_entry(old_path);
  auto [parent_path, name] = split_parent(new_path);
  const NodeId parent = ensure_dir(b, parent_path);
  b.tree_ops.push_back(TreeOp::move(old_base.node, t.placement, parent, std::string(name)));
  auto modified = modify_path(b, old_path, entry, old_base);
  if (!modified) return modified;
  std::erase_if(b.path_changes, [&](const PathChange& c) { return c.path == old_path; });
  b.path_changes.push_back({new_path, PathChangeKind::Renamed});
  return {};
}

void diff_texts_ahead(ChangeBuilder& b, const ScanFiles& scanned, const BaseFiles& files, std::size_t first,
                      std::size_t last) {
  // The files modify_path diffs against their rendering, found as it finds them.
  struct Job {
    std::string_view path;
    const ScannedEntry* entry;
    const MaterializedFile* base;
    Attributes attrs;
    std::optional<std::vector<Edit>> edits;
  };
  std::vector<Job> jobs;
  for (std::size_t i = first; i < last && i < scanned.items.size(); ++i) {
    const auto& [path, e] = scanned.items[i];
    const MaterializedFile* f = files.find(path);
    if (f == nullptr || f->kind != e->kind || e->clean || !e->content) continue;
    const MaterializedContent& content = f->content;
    if (content.kind != MaterializedContent::Kind::Text || sections_conflict(content.sections) ||
        b.rendered.is_unrendered(std::string(path)))
      continue;
    Attributes attrs = b.attributes(path);
    if (is_binary(*e, attrs)) continue;
    jobs.push_back(Job{path, e, f, std::move(attrs), std::nullopt});
  }
  // One file is diffed where modify_path meets it.
  if (jobs.size() < 2) return;
  auto span = timings::now_if_enabled();
  util::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t k) {
    Job& j = jobs[k];
    const auto text = normalize_eol(j.attrs, j.entry->content);
    if (!same_bytes(*text, j.base->content.bytes)) j.edits = text_diff_alone(*j.base, *text);
  });
  for (Job& j : jobs)
    if (j.edits) b.diffed.insert_or_assign(j.path, ChangeBuilder::Diffed{j.entry, j.base, std::move(*j.edits)});
  timings::record_since(span, "build: text diff");
}

void remove_path(ChangeBuilder& b, const std::string& path, const MaterializedFile& base) {
  const TreeEntry& t = b.tree_entry(path);
  b.tree_ops.push_back(TreeOp::remove(base.node, t.placement));
  if (path.find(".vek-conflict-") != std::string::npos || base.is_conflicted()) b.touches_conflict = 1;
  b.path_changes.push_back({path, PathChangeKind::Removed});
}

}  // namespace vek::snapshot
