// One imported commit: its files from the base listing and Git's diff, the base rendered where
// it may differ from them, the contents read from Git, and the change built, stored and applied.
#include <functional>
#include <set>
#include <tuple>

#include "core/diff/line_diff.hpp"
#include "core/graph/order.hpp"
#include "core/hash/hash.hpp"
#include "core/ops/git/importer.hpp"
#include "core/ops/snapshot/builder.hpp"
#include "core/ops/snapshot/dependencies.hpp"
#include "core/ops/snapshot/subrepo_pins.hpp"
#include "core/repo/repo.hpp"
#include "core/state/materialize.hpp"
#include "core/timings/timings.hpp"
#include "core/tree/clash_resolution.hpp"
#include "core/util/utf8.hpp"

namespace vek::git {

namespace {

constexpr std::size_t kBlobCacheLimit = 64u << 20;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// What a Git mode becomes; none for a mode that has no file (and for gitlinks, handled apart).
struct ModeKind {
  NodeKind kind;
  bool executable;
};
std::optional<ModeKind> kind_of_mode(std::string_view mode) {
  if (mode == "100644" || mode == "100664") return ModeKind{NodeKind::File, false};
  if (mode == "100755") return ModeKind{NodeKind::File, true};
  if (mode == "120000") return ModeKind{NodeKind::Symlink, false};
  return std::nullopt;
}

// What Git's tree holds at a path: an entry's kind, a directory, or nothing.
std::optional<NodeKind> git_kind(const GitTreeListing& tree, std::string_view path) {
  std::string key(path);
  if (auto it = tree.find(key); it != tree.end()) {
    if (it->second.first == "160000") return NodeKind::Subrepo;
    if (auto k = kind_of_mode(it->second.first)) return k->kind;
    return std::nullopt;
  }
  key += '/';
  auto it = tree.lower_bound(key);
  if (it != tree.end() && it->first.starts_with(key)) return NodeKind::Dir;
  return std::nullopt;
}

// Of two nodes, whether the first came into the state first: by its introducing change's clock,
// then hash. It depends on the state alone, not on which side of a merge the import started
// from.
bool introduced_before(const State& state, const NodeId& a, const NodeId& b) {
  auto key = [&state](const NodeId& n) {
    const std::optional<Hash> h = state.tree.introducer(n);
    const ChangeMeta* meta = h ? state.change(*h) : nullptr;
    if (!meta) return std::tuple(UINT64_MAX, UINT32_MAX, h.value_or(Hash{}), n);
    return std::tuple(meta->wall, meta->logical, *h, n);
  };
  return key(a) < key(b);
}

// The placements made by the ops that settle a base's clashes, while the rest of the change is
// worked out against the settled base; no op of the change may name one of them.
const Hash& settling_change() {
  static const Hash h = hash::blake3(as_bytes(std::string_view("vek git import: settling a merge")));
  return h;
}

// The commit's files, the paths its diff names (none for a root commit), and the contents of
// those the feed read ahead.
struct CommitFiles {
  GitTreeListing tree;
  std::optional<std::set<std::string>> changed;
  std::unordered_map<std::string, std::shared_ptr<const Bytes>> blobs;
};

std::string not_utf8(const std::string& sha, const std::string& path) {
  return "commit " + sha + " has the path " + escaped_bytes(path) + ", which is not UTF-8; vek paths are UTF-8 text";
}

Result<CommitFiles> commit_files(Importer& imp, const GitLogEntry& e, GitTreeListing listing) {
  // The feed checked the commit's trees before it read anything of them.
  auto fed = imp.feed->next(e.sha);
  if (!fed) return std::unexpected(std::move(fed.error()));
  CommitFiles out;
  out.blobs = std::move(fed->blobs);
  if (e.parents.empty()) {
    auto l = ls_tree(imp.dir, e.sha);
    if (!l) return std::unexpected(std::move(l.error()));
    for (const auto& [path, entry] : *l)
      if (!utf8::is_valid(path)) return fail_msg(not_utf8(e.sha, path));
    out.tree = std::move(*l);
    return out;
  }
  out.tree = std::move(listing);
  out.changed.emplace();
  for (auto& d : fed->diff) {
    if (d.tree) continue;
    if (d.change) {
      if (!utf8::is_valid(d.path)) return fail_msg(not_utf8(e.sha, d.path));
      out.tree.insert_or_assign(d.path, std::move(*d.change));
    } else {
      out.tree.erase(d.path);
    }
    out.changed->insert(std::move(d.path));
  }
  return out;
}

// The base with its clashes settled to Git's tree: where both sides of a merge added a path, the
// base holds two nodes there, Git one. None when there is nothing to settle.
struct Settled {
  std::optional<State> state;
  std::vector<TreeOp> ops;
};

Settled settle_clashes(const State& base, const GitTreeListing& tree) {
  Settled out;
  if (base.tree.view().problems.empty()) return out;
  auto resolution = tree::resolve_clashes(
      base.tree, base.tree.view(), [&tree](std::string_view path) { return git_kind(tree, path); },
      [&base](const NodeId& a, const NodeId& b) { return introduced_before(base, a, b); });
  if (resolution.ops.empty()) return out;
  out.state.emplace(base.clone());
  for (std::size_t i = 0; i < resolution.ops.size(); ++i)
    out.state->tree.apply_op(settling_change(), static_cast<std::uint32_t>(i), resolution.ops[i]);
  out.ops = std::move(resolution.ops);
  return out;
}

// The base rendered where it may differ from the commit: all of it, or (`need`) only some paths.
struct Rendered {
  MaterializedState rendered;
  std::optional<std::set<std::string>> need;
  std::unordered_set<std::string> same;  // whole-tree renders: paths known unchanged, not read
};

Result<Rendered> render_base(Repo& repo, State& base, const CommitFiles& files, const NodeSet& touched,
                             bool whole, std::optional<timings::Clock::time_point>& span) {
  Rendered out;
  auto [problems, base_entries] = base.tree_entries();
  const GitTreeListing& tree = files.tree;
  bool has_gitlink = false;
  for (const auto& [path, entry] : tree) has_gitlink = has_gitlink || entry.first == "160000";
  // A commit with parents and no gitlinks: the base is the diff's commit's state, which holds
  // that commit's files, plus the changes of other lines. So only the paths changed against
  // that commit, the paths of nodes those other changes touched, the attribute files and the
  // directories of deleted paths can differ, and only they are rendered and read.
  if (files.changed && !has_gitlink && !whole) {
    std::set<std::string>& need = out.need.emplace(*files.changed);
    for (const auto& [path, entry] : tree)
      if (path == ".vekattributes" || path.ends_with("/.vekattributes")) need.insert(path);
    // The declarations written for gitlinks the parent had: with none left they go, unless Git
    // holds such a file itself.
    if (base_entries->contains(".vekmodules")) need.insert(".vekmodules");
    if (!touched.empty())
      for (const auto& [path, t] : *base_entries)
        if (touched.contains(t.node)) need.insert(path);
    std::set<std::string> dirs;
    for (const auto& path : need) {
      if (tree.contains(path)) continue;
      std::string_view up = path;
      while (true) {
        auto slash = up.rfind('/');
        if (slash == std::string_view::npos) break;
        up = up.substr(0, slash);
        if (!dirs.emplace(up).second) break;
      }
    }
    std::vector<NodeId> load;
    for (const auto& path : need)
      if (auto it = base_entries->find(path); it != base_entries->end() && it->second.kind == NodeKind::File)
        load.push_back(it->second.node);
    timings::record_since(span, "render: same and need");
    if (auto r = repo.load_file_graphs(base, load); !r) return std::unexpected(std::move(r.error()));
    timings::record_since(span, "render: load graphs");
    std::vector<std::pair<std::string, MaterializedFile>> parts;
    std::set<std::string> wanted = dirs;
    wanted.insert(need.begin(), need.end());
    for (const auto& path : wanted)
      if (auto it = base_entries->find(path); it != base_entries->end())
        parts.emplace_back(path, base.materialize_file(it->second));
    out.rendered = MaterializedState::from_entries(base_entries, problems, std::move(parts));
    timings::record_since(span, "render: materialize");
    return out;
  }
  NodeSet same_text;
  if (files.changed) {
    for (const auto& [path, entry] : tree) {
      if (files.changed->contains(path) || path == ".gitmodules" || path == ".vekmodules") continue;
      auto it = base_entries->find(path);
      if (it == base_entries->end()) continue;
      const TreeEntry& t = it->second;
      if (touched.contains(t.node) || t.kind == NodeKind::Dir || t.kind == NodeKind::Subrepo) continue;
      if (t.kind == NodeKind::File && !t.mode.opaque) {
        same_text.insert(t.node);
        out.same.insert(path);
      } else if (base.binary_versions(t.node).size() == 1) {
        out.same.insert(path);
      }
    }
  }
  std::vector<NodeId> load;
  for (const auto& [path, t] : *base_entries)
    if (t.kind == NodeKind::File && !same_text.contains(t.node)) load.push_back(t.node);
  timings::record_since(span, "render: same and need");
  if (auto r = repo.load_file_graphs(base, load); !r) return std::unexpected(std::move(r.error()));
  timings::record_since(span, "render: load graphs, whole tree");
  out.rendered = base.materialize_except(same_text);
  timings::record_since(span, "render: materialize, whole tree");
  return out;
}

// The texts the change meant to resolve that render with a conflict still once it is applied
// (a line one side deleted that the other's lines follow): Git's text replaces every line of
// theirs, so the state is Git's. The change is stored again; its hash, when it was.
Result<std::optional<Hash>> settle_unresolved(Repo& repo, const State& base, const MaterializedState& rendered,
                                              const ScanMap& files, const std::vector<PathChange>& paths,
                                              Change& change, const Hash& h) {
  std::vector<std::pair<std::string, NodeId>> resolved;
  for (const PathChange& pc : paths)
    if (pc.kind == PathChangeKind::Resolved)
      if (auto f = rendered.files.find(pc.path); f != rendered.files.end()) resolved.emplace_back(pc.path, f->second.node);
  if (resolved.empty()) return std::optional<Hash>();
  State probe = base.clone();
  std::vector<NodeId> nodes;
  for (const auto& [path, node] : resolved) nodes.push_back(node);
  if (auto r = repo.load_file_graphs(probe, nodes); !r) return std::unexpected(std::move(r.error()));
  auto full = repo.store.get_change(h);
  if (!full) return store_err(std::move(full.error()));
  probe.apply_change(h, full->first);
  bool redone = false;
  for (const auto& [path, node] : resolved) {
    if (!probe.render_text(node).second) continue;
    const MaterializedFile& f = rendered.files.at(path);
    const std::vector<AtomId> alive = graph::flatten_order(f.content.sections);
    std::erase_if(change.edits, [&node](const Edit& e) { return e.node == node; });
    if (!alive.empty()) change.edits.push_back(Edit::remove(node, diff::ranges_of(alive)));
    const auto& content = files.at(path).content;
    if (!content->empty()) change.edits.push_back(Edit::insert(node, Vertex::start(), Vertex::end(), Lines::make(content)));
    redone = true;
  }
  if (!redone) return std::optional<Hash>();
  std::vector<Hash> deps = change.deps;
  for (const Hash& d : snapshot::dependencies_of(change, base)) deps.push_back(d);
  change.deps = hash::sorted_unique(std::move(deps));
  auto stored = repo.store.put_change(change);
  if (!stored) return store_err(std::move(stored.error()));
  return std::optional<Hash>(*stored);
}

}  // namespace

Result<std::shared_ptr<const Bytes>> Importer::blob(const std::string& sha) {
  if (auto it = blobs.find(sha); it != blobs.end()) return it->second;
  auto read = cat_file_read(*cat, sha);
  if (!read) return std::unexpected(std::move(read.error()));
  auto content = std::make_shared<const Bytes>(std::move(*read));
  keep_blob(sha, content);
  return content;
}

void Importer::keep_blob(const std::string& sha, const std::shared_ptr<const Bytes>& content) {
  if (blobs.contains(sha)) return;
  if (blob_total + content->size() > kBlobCacheLimit) {
    blobs.clear();
    blob_total = 0;
  }
  blob_total += content->size();
  blobs.emplace(sha, content);
}

namespace {

// The new-file map: Git's contents for the paths rendered, the ones not cached asked of git
// together; gitlinks become subrepo pins with their declarations.
Result<ScanMap> new_files(Importer& imp, const CommitFiles& commit, const Rendered& r) {
  const GitTreeListing& tree = commit.tree;
  std::unordered_map<std::string, std::shared_ptr<const Bytes>> fetched = commit.blobs;
  for (const auto& [sha, content] : commit.blobs) imp.keep_blob(sha, content);
  {
    std::vector<std::string> wanted;
    std::unordered_set<std::string> asked;
    for (const auto& [path, entry] : tree) {
      if ((r.need && !r.need->contains(path)) || !kind_of_mode(entry.first) || r.same.contains(path)) continue;
      if (!fetched.contains(entry.second) && !imp.blobs.contains(entry.second) && asked.insert(entry.second).second)
        wanted.push_back(entry.second);
    }
    auto read = cat_file_read_many(*imp.cat, wanted);
    if (!read) return std::unexpected(std::move(read.error()));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      auto content = std::make_shared<const Bytes>(std::move((*read)[i]));
      imp.keep_blob(wanted[i], content);
      fetched.emplace(wanted[i], std::move(content));
    }
  }
  ScanMap files;
  std::vector<std::pair<std::string, std::string>> gitlinks;
  for (const auto& [path, entry] : tree) {
    if (r.need && !r.need->contains(path)) continue;
    const auto& [mode, sha] = entry;
    if (mode == "160000") {
      gitlinks.emplace_back(path, sha);
      continue;
    }
    auto kind = kind_of_mode(mode);
    if (!kind) continue;
    ScannedEntry s;
    s.kind = kind->kind;
    s.executable = kind->executable;
    if (r.same.contains(path)) {
      s.clean = true;
      s.content = std::make_shared<const Bytes>();
    } else if (auto f = fetched.find(sha); f != fetched.end()) {
      s.content = f->second;
    } else {
      auto content = imp.blob(sha);
      if (!content) return std::unexpected(std::move(content.error()));
      s.content = std::move(*content);
    }
    files.emplace(path, std::move(s));
  }
  if (gitlinks.empty()) return files;
  auto text_of = [&](const char* name) -> std::string {
    auto it = files.find(name);
    if (it == files.end()) return {};
    if (it->second.clean) {
      auto b = imp.blob(tree.at(name).second);
      return b ? std::string(as_text(**b)) : std::string();
    }
    return std::string(as_text(*it->second.content));
  };
  SubrepoDeclarations gm = subrepo::parse_gitmodules(text_of(".gitmodules"));
  SubrepoDeclarations vm = subrepo::parse_vekmodules(text_of(".vekmodules"));
  for (const auto& [path, sha] : gitlinks) {
    auto declared = gm.find(path);
    std::string branch = "HEAD";
    if (declared != gm.end() && declared->second.ref_name && !declared->second.ref_name->empty())
      branch = *declared->second.ref_name;
    ScannedEntry s;
    s.kind = NodeKind::Subrepo;
    s.content = std::make_shared<const Bytes>(subrepo::encode_pin(GitPin{sha, branch}));
    files.insert_or_assign(path, std::move(s));
    if (declared != gm.end()) vm.insert_or_assign(path, SubrepoEntry{declared->second.url, declared->second.ref_name, true});
  }
  if (!vm.empty()) {
    ScannedEntry s;
    std::string text = subrepo::write_vekmodules(vm);
    s.content = std::make_shared<const Bytes>(as_bytes(text).begin(), as_bytes(text).end());
    files.insert_or_assign(".vekmodules", std::move(s));
  }
  imp.summary.pins += gitlinks.size();
  return files;
}

}  // namespace

Result<void> Importer::import_commit(std::size_t i) {
  const GitLogEntry& e = entries[i];
  auto span = timings::now_if_enabled();
  auto start = base_of(i);
  if (!start) return std::unexpected(std::move(start.error()));
  State base = std::move(start->state);
  timings::record_since(span, "git import: bases");

  auto commit = commit_files(*this, e, std::move(start->listing));
  if (!commit) return std::unexpected(std::move(commit.error()));
  timings::record_since(span, "git import: tree");

  Settled settled = settle_clashes(base, commit->tree);
  State& built_on = settled.state ? *settled.state : base;
  timings::record_since(span, "render: tree entries");
  auto r = render_base(repo, built_on, *commit, start->touched, settled.state.has_value(), span);
  if (!r) return std::unexpected(std::move(r.error()));

  auto files = new_files(*this, *commit, *r);
  if (!files) return std::unexpected(std::move(files.error()));
  timings::record_since(span, "git import: read blobs");

  // ---- the change
  std::string seed_text = "vek git import";
  seed_text += '\0';
  seed_text += e.sha;
  const Hash seed = hash::blake3(as_bytes(seed_text));
  std::function<bool(std::string_view)> dir_is_live;
  if (r->need)
    dir_is_live = [&tree = commit->tree](std::string_view dir) {
      std::string prefix = std::string(dir) + "/";
      auto it = tree.lower_bound(prefix);
      return it != tree.end() && it->first.starts_with(prefix);
    };
  const MaterializedState& rendered = r->rendered;
  auto built = snapshot::build_change_for_import(repo, built_on, rendered, *files, std::move(dir_is_live), seed.bytes);
  if (!built) return std::unexpected(std::move(built.error()));
  Change change;
  change.version = 3;
  // A change that settles clashes or resolves conflicted texts is a resolution, as a commit
  // that does so is.
  change.kind = settled.ops.empty() && !built->touches_conflict ? ChangeKind::Normal : ChangeKind::Resolution;
  for (const TreeOp& op : built->tree_ops)
    if (op.tag != TreeOp::Tag::Create && op.old.change == settling_change())
      return fail_msg("commit " + e.sha + ": its merge could not be settled to Git's tree");
  change.tree_ops = std::move(settled.ops);
  change.tree_ops.insert(change.tree_ops.end(), std::make_move_iterator(built->tree_ops.begin()),
                         std::make_move_iterator(built->tree_ops.end()));
  change.edits = std::move(built->edits);
  std::vector<Hash> deps = std::move(built->extra_deps);
  // A content stored whole that the base holds in several versions: Git's content replaces
  // every one of them.
  for (const auto& [path, f] : rendered.files) {
    if (f.content.kind != MaterializedContent::Kind::Versions || f.content.versions.size() < 2) continue;
    auto m = files->find(path);
    if (m == files->end() || m->second.kind != f.kind || m->second.clean) continue;
    auto stored = repo.store_blob(*m->second.content);
    if (!stored) return store_err(std::move(stored.error()));
    for (const Hash& v : f.content.versions) change.edits.push_back(Edit::replace(f.node, v, *stored));
    change.kind = ChangeKind::Resolution;
    for (const auto& [by, content] : built_on.current_replacements(f.node)) deps.push_back(by);
  }
  timings::record_since(span, "git import: build change");

  auto trailer = trailer_change_id(e.body);
  change.change_id = trailer && !claimed.contains(*trailer) ? *trailer : derived_change_id(e.sha);
  claimed.insert(change.change_id);
  auto wall = import_wall_ms(e.time);
  if (!wall) return fail_msg("commit " + e.sha + " has an author time out of range: " + std::to_string(e.time));
  change.hlc = Hlc{*wall, 0};
  change.message = import_message(e.body, e.sha, e.author);
  for (const Hash& h : snapshot::dependencies_of(change, base)) deps.push_back(h);
  change.deps = hash::sorted_unique(std::move(deps));
  auto stored = repo.store.put_change(change);
  if (!stored) return store_err(std::move(stored.error()));
  Hash h = *stored;
  timings::record_since(span, "store: put");
  if (built->touches_conflict) {
    auto again = settle_unresolved(repo, base, rendered, *files, built->path_changes, change, h);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again) h = **again;
  }
  for (const Hash& d : change.deps) heads.erase(d);
  heads.insert(h);
  timings::record_since(span, "store: settle unresolved");
  auto streamed = repo.store.get_change_streamed(h);
  if (!streamed) return store_err(std::move(streamed.error()));
  timings::record_since(span, "store: read back");
  base.apply(h, change, streamed->change, streamed->texts);
  timings::record_since(span, "store: add to state");
  marks.changes_by_commit.insert_or_assign(e.sha, h);
  after(i, std::move(base), std::move(commit->tree));
  ++summary.commits;
  timings::record_since(span, "git import: store change");
  return {};
}

}  // namespace vek::git
