#include "core/ops/git/import.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/ops/checkout/check_out.hpp"
#include "core/ops/git/marks.hpp"
#include "core/ops/git/readers.hpp"
#include "core/ops/git/runner.hpp"
#include "core/ops/git/tree_check.hpp"
#include "core/ops/history/history.hpp"
#include "core/ops/snapshot/builder.hpp"
#include "core/ops/snapshot/dependencies.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/snapshot/subrepo_pins.hpp"
#include "core/repo/repo.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "core/timings/timings.hpp"
#include "core/tree/clash_resolution.hpp"
#include "core/util/quote.hpp"
#include "core/util/text.hpp"
#include "core/util/utf8.hpp"

namespace vek::git {

namespace {

constexpr std::size_t kBlobCacheLimit = 64u << 20;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

std::size_t import_keep() {
  auto v = repo::env_utf8("VEK_IMPORT_KEEP");
  if (!v || v->empty()) return 8;
  auto n = repo::parse_u64(*v);
  return n ? static_cast<std::size_t>(*n) : 8;
}

struct Base {
  State state;
  GitTreeListing listing;
};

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

// The placements made by the ops that settle a base's clashes, while the rest of the change is
// worked out against the settled base; no op of the change may name one of them.
const Hash& settling_change() {
  static const Hash h = hash::blake3(as_bytes(std::string_view("vek git import: settling a merge")));
  return h;
}

void note_nodes(const Change& change, NodeSet& touched) {
  for (const TreeOp& op : change.tree_ops) touched.insert(op.node);
  for (const Edit& e : change.edits) touched.insert(e.node);
}

struct Importer {
  Repo& repo;
  std::filesystem::path dir;
  std::string rev;

  GitMarks marks;
  std::vector<GitLogEntry> entries;
  std::unordered_map<std::string, std::size_t> position;  // in the log
  std::unordered_map<std::string, std::size_t> first_children;
  std::unordered_map<std::string, Base> cache;
  std::deque<std::string> fifo;
  std::size_t keep = 8;
  std::unordered_map<std::string, std::shared_ptr<const Bytes>> blobs;
  std::size_t blob_total = 0;
  std::set<Hash> heads;
  std::unordered_set<ChangeId> claimed;
  std::optional<CatFileBatch> cat;
  TreeCheck trees;
  std::unique_ptr<DiffTreeStream> diff;
  std::size_t prior = 0;
  std::uint64_t rebuilt = 0;
  GitImportSummary summary;
  std::optional<std::pair<Hash, Op>> start_op;

  bool skipped(const std::string& sha) const {
    return marks.changes_by_commit.contains(sha) || marks.states_by_commit.contains(sha);
  }

  Result<void> apply_imported_change(State& state, NodeSet& touched, const Hash& h) {
    if (state.contains_change(h)) return {};
    if (state.history_only()) {
      auto streamed = repo.store.get_change_streamed(h);
      if (!streamed) return store_err(std::move(streamed.error()));
      bool needs_texts = false;
      for (const Edit& e : streamed->change.edits)
        if (state.graphs.contains(e.node)) needs_texts = true;
      if (!needs_texts) {
        note_nodes(streamed->change, touched);
        state.apply_change(h, streamed->change, streamed->texts);
        return {};
      }
    }
    auto full = repo.store.get_change(h);
    if (!full) return store_err(std::move(full.error()));
    note_nodes(full->first, touched);
    state.apply_change(h, full->first);
    return {};
  }

  // The commits reachable from `from` and from none of `excluded`, newest first: what `git
  // rev-list FROM ^EXCLUDED` lists, worked out on the log held in memory. The log is in
  // topological order, so a commit taken from the highest position has had every child there
  // already and its marks are final; the walk ends when only excluded commits are left.
  std::vector<std::size_t> reachable(const std::vector<std::string>& from, const std::vector<std::string>& excluded) {
    constexpr std::uint8_t kOut = 1, kIn = 2;
    std::map<std::size_t, std::uint8_t, std::greater<>> queue;
    std::size_t wanted = 0;  // queued commits not marked out
    auto push = [&](std::size_t i, std::uint8_t mark) {
      auto [it, fresh] = queue.try_emplace(i, 0);
      const bool was_wanted = !fresh && !(it->second & kOut);
      it->second |= mark;
      const bool is_wanted = !(it->second & kOut);
      if (is_wanted && !was_wanted) ++wanted;
      if (!is_wanted && was_wanted) --wanted;
    };
    for (const auto& sha : excluded)
      if (auto it = position.find(sha); it != position.end()) push(it->second, kOut);
    for (const auto& sha : from)
      if (auto it = position.find(sha); it != position.end()) push(it->second, kIn);
    std::vector<std::size_t> out;
    while (wanted > 0 && !queue.empty()) {
      auto [i, mark] = *queue.begin();
      queue.erase(queue.begin());
      if (!(mark & kOut)) {
        --wanted;
        out.push_back(i);
      }
      for (const auto& p : entries[i].parents)
        if (auto it = position.find(p); it != position.end()) push(it->second, mark);
    }
    return out;
  }

  Result<void> apply_git_history(State& state, const std::vector<std::string>& from,
                                 const std::vector<std::string>& excluded, NodeSet& touched) {
    for (std::size_t i : reachable(from, excluded)) {
      const std::string& sha = entries[i].sha;
      if (auto c = marks.changes_by_commit.find(sha); c != marks.changes_by_commit.end()) {
        if (auto r = apply_imported_change(state, touched, c->second); !r) return r;
      } else if (auto s = marks.states_by_commit.find(sha); s != marks.states_by_commit.end()) {
        auto state_heads = repo.store.get_state(s->second);
        if (!state_heads) return store_err(std::move(state_heads.error()));
        auto list = repo.missing_changes(*state_heads, {});
        if (!list) return std::unexpected(std::move(list.error()));
        for (const Hash& h : *list)
          if (auto r = apply_imported_change(state, touched, h); !r) return r;
      }
    }
    return {};
  }

  Result<std::shared_ptr<const Bytes>> blob(const std::string& sha) {
    if (auto it = blobs.find(sha); it != blobs.end()) return it->second;
    auto read = cat_file_read(*cat, sha);
    if (!read) return std::unexpected(std::move(read.error()));
    auto content = std::make_shared<const Bytes>(std::move(*read));
    keep_blob(sha, content);
    return content;
  }

  void keep_blob(const std::string& sha, const std::shared_ptr<const Bytes>& content) {
    if (blob_total + content->size() > kBlobCacheLimit) {
      blobs.clear();
      blob_total = 0;
    }
    blob_total += content->size();
    blobs.emplace(sha, content);
  }

  Result<void> start() {
    auto log_entries = log(dir, rev);
    if (!log_entries) return std::unexpected(std::move(log_entries.error()));
    entries = std::move(*log_entries);
    for (std::size_t i = 0; i < entries.size(); ++i) position.emplace(entries[i].sha, i);
    auto batch = cat_file_start(dir);
    if (!batch) return std::unexpected(std::move(batch.error()));
    cat.emplace(std::move(*batch));
    auto read = read_marks(repo, dir);
    if (!read) return std::unexpected(std::move(read.error()));
    marks = std::move(*read);
    auto current = repo.current_bookmark_state();
    if (!current) return std::unexpected(std::move(current.error()));
    heads.insert(current->begin(), current->end());
    prior = current->size();
    keep = import_keep();
    // The ids earlier imports gave out stay theirs.
    auto history = history::working_copy_history(repo);
    if (!history) return std::unexpected(std::move(history.error()));
    for (const auto& h : *history)
      if (!h.working_copy && h.message.find("\nGit-Commit: ") != std::string::npos) claimed.insert(h.change_id);
    DiffTreePairs pairs;
    for (const auto& e : entries) {
      if (!e.parents.empty()) ++first_children[e.parents.front()];
      if (!skipped(e.sha) && !e.parents.empty()) pairs.emplace_back(e.sha, e.parents.front());
    }
    auto stream = diff_tree_start(dir, std::move(pairs));
    if (!stream) return std::unexpected(std::move(stream.error()));
    diff = std::move(*stream);
    return {};
  }

  Result<void> import_commit(const GitLogEntry& e) {
    auto span = timings::now_if_enabled();
    // ---- the base state and its listing
    State base = State::new_history_only();
    std::optional<GitTreeListing> listing;
    NodeSet touched;
    if (!e.parents.empty()) {
      const std::string& p = e.parents.front();
      std::size_t& left = first_children[p];
      if (left > 0) --left;
      if (auto it = cache.find(p); it != cache.end()) {
        if (left == 0) {
          base = std::move(it->second.state);
          listing = std::move(it->second.listing);
          cache.erase(it);
          fifo.erase(std::find(fifo.begin(), fifo.end(), p));
        } else {
          base = it->second.state.clone();
          listing = it->second.listing;
        }
        timings::record_since(span, "git import:   bases copied");
      } else {
        NodeSet scratch;
        if (auto r = apply_git_history(base, {p}, {}, scratch); !r) return r;
        auto l = ls_tree(dir, p);
        if (!l) return std::unexpected(std::move(l.error()));
        listing = std::move(*l);
        ++rebuilt;
        timings::record_since(span, "git import:   bases rebuilt");
      }
      if (e.parents.size() >= 2) {
        ++summary.merges;
        std::vector<std::string> others(e.parents.begin() + 1, e.parents.end());
        if (auto r = apply_git_history(base, others, {p}, touched); !r) return r;
        timings::record_since(span, "git import:   merged sides");
      }
    }
    timings::record_since(span, "git import: bases");

    // ---- the commit's files and the paths it changed
    if (auto r = trees.check(*cat, e.sha, e.tree); !r) return r;
    GitTreeListing tree;
    std::optional<std::set<std::string>> changed;
    if (!e.parents.empty()) {
      auto diffs = diff_tree_read(*diff, e.sha);
      if (!diffs) return std::unexpected(std::move(diffs.error()));
      tree = std::move(*listing);
      changed.emplace();
      for (auto& d : *diffs) {
        if (d.change) tree.insert_or_assign(d.path, std::move(*d.change));
        else tree.erase(d.path);
        changed->insert(std::move(d.path));
      }
    } else {
      auto l = ls_tree(dir, e.sha);
      if (!l) return std::unexpected(std::move(l.error()));
      tree = std::move(*l);
    }
    for (const auto& [path, entry] : tree)
      if (!utf8::is_valid(path))
        return fail_msg("commit " + e.sha + " has the path " + escaped_bytes(path) +
                        ", which is not UTF-8; vek paths are UTF-8 text");
    timings::record_since(span, "git import: tree");

    // ---- the base's clashes settled to Git's tree: where both sides of a merge added a path,
    // the base holds two nodes there, Git one.
    auto [problems, base_entries] = base.tree_entries();
    std::optional<State> settled;
    std::vector<TreeOp> settling;
    if (!problems.empty()) {
      auto resolution = tree::resolve_clashes(
          base.tree, base.tree.view(), [&tree](std::string_view path) { return git_kind(tree, path); },
          [&touched](const NodeId& node) { return !touched.contains(node); });
      if (!resolution.ops.empty()) {
        settled.emplace(base.clone());
        for (std::size_t i = 0; i < resolution.ops.size(); ++i)
          settled->tree.apply_op(settling_change(), static_cast<std::uint32_t>(i), resolution.ops[i]);
        std::tie(problems, base_entries) = settled->tree_entries();
        settling = std::move(resolution.ops);
      }
    }
    State& built_on = settled ? *settled : base;
    timings::record_since(span, "render: tree entries");
    std::unordered_set<std::string> same;
    NodeSet same_text;
    MaterializedState rendered;
    bool has_gitlink = false;
    for (const auto& [path, entry] : tree) has_gitlink = has_gitlink || entry.first == "160000";
    // A commit with parents and no gitlinks: the base is its first parent's state, which holds
    // that parent's files, plus the changes a merge brings from its other parents. So only the
    // paths changed against the first parent, the paths of nodes those other changes touched,
    // the attribute files and the directories of deleted paths can differ, and only they are
    // rendered and read.
    std::optional<std::set<std::string>> need;
    if (changed && !has_gitlink && !settled) {
      need.emplace(*changed);
      for (const auto& [path, entry] : tree)
        if (path == ".vekattributes" || path.ends_with("/.vekattributes")) need->insert(path);
      // The declarations written for gitlinks the parent had: with none left they go, unless
      // Git holds such a file itself.
      if (base_entries->contains(".vekmodules")) need->insert(".vekmodules");
      if (!touched.empty())
        for (const auto& [path, t] : *base_entries)
          if (touched.contains(t.node)) need->insert(path);
      std::set<std::string> dirs;
      for (const auto& path : *need) {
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
      for (const auto& path : *need)
        if (auto it = base_entries->find(path); it != base_entries->end() && it->second.kind == NodeKind::File)
          load.push_back(it->second.node);
      timings::record_since(span, "render: same and need");
      if (auto r = repo.load_file_graphs(base, load); !r) return r;
      timings::record_since(span, "render: load graphs");
      std::vector<std::pair<std::string, MaterializedFile>> parts;
      std::set<std::string> wanted = dirs;
      wanted.insert(need->begin(), need->end());
      for (const auto& path : wanted)
        if (auto it = base_entries->find(path); it != base_entries->end())
          parts.emplace_back(path, base.materialize_file(it->second));
      rendered = MaterializedState::from_entries(base_entries, problems, std::move(parts));
      timings::record_since(span, "render: materialize");
    } else {
      if (changed) {
        for (const auto& [path, entry] : tree) {
          if (changed->contains(path) || path == ".gitmodules" || path == ".vekmodules") continue;
          auto it = base_entries->find(path);
          if (it == base_entries->end()) continue;
          const TreeEntry& t = it->second;
          if (touched.contains(t.node) || t.kind == NodeKind::Dir || t.kind == NodeKind::Subrepo) continue;
          if (t.kind == NodeKind::File && !t.mode.opaque) {
            same_text.insert(t.node);
            same.insert(path);
          } else if (built_on.binary_versions(t.node).size() == 1) {
            same.insert(path);
          }
        }
      }
      std::vector<NodeId> load;
      for (const auto& [path, t] : *base_entries)
        if (t.kind == NodeKind::File && !same_text.contains(t.node)) load.push_back(t.node);
      timings::record_since(span, "render: same and need");
      if (auto r = repo.load_file_graphs(built_on, load); !r) return r;
      timings::record_since(span, "render: load graphs, whole tree");
      rendered = built_on.materialize_except(same_text);
      timings::record_since(span, "render: materialize, whole tree");
    }

    // ---- the new files: the contents not cached are asked of git together
    std::unordered_map<std::string, std::shared_ptr<const Bytes>> fetched;
    {
      std::vector<std::string> wanted;
      std::unordered_set<std::string> asked;
      for (const auto& [path, entry] : tree) {
        if ((need && !need->contains(path)) || !kind_of_mode(entry.first) || same.contains(path)) continue;
        if (!blobs.contains(entry.second) && asked.insert(entry.second).second) wanted.push_back(entry.second);
      }
      auto read = cat_file_read_many(*cat, wanted);
      if (!read) return std::unexpected(std::move(read.error()));
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto content = std::make_shared<const Bytes>(std::move((*read)[i]));
        keep_blob(wanted[i], content);
        fetched.emplace(wanted[i], std::move(content));
      }
    }
    ScanMap files;
    std::vector<std::pair<std::string, std::string>> gitlinks;
    for (const auto& [path, entry] : tree) {
      if (need && !need->contains(path)) continue;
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
      if (same.contains(path)) {
        s.clean = true;
        s.content = std::make_shared<const Bytes>();
      } else if (auto f = fetched.find(sha); f != fetched.end()) {
        s.content = f->second;
      } else {
        auto content = blob(sha);
        if (!content) return std::unexpected(std::move(content.error()));
        s.content = std::move(*content);
      }
      files.emplace(path, std::move(s));
    }
    if (!gitlinks.empty()) {
      SubrepoDeclarations gm, vm;
      auto text_of = [&](const char* name) -> std::string {
        auto it = files.find(name);
        if (it == files.end()) return {};
        if (it->second.clean) {
          auto b = blob(tree.at(name).second);
          return b ? std::string(as_text(**b)) : std::string();
        }
        return std::string(as_text(*it->second.content));
      };
      gm = subrepo::parse_gitmodules(text_of(".gitmodules"));
      vm = subrepo::parse_vekmodules(text_of(".vekmodules"));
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
      summary.pins += gitlinks.size();
    }
    timings::record_since(span, "git import: read blobs");

    // ---- the change
    std::string seed_text = "vek git import";
    seed_text += '\0';
    seed_text += e.sha;
    const Hash seed = hash::blake3(as_bytes(seed_text));
    std::function<bool(std::string_view)> dir_is_live;
    if (need)
      dir_is_live = [&tree](std::string_view dir) {
        std::string prefix = std::string(dir) + "/";
        auto it = tree.lower_bound(prefix);
        return it != tree.end() && it->first.starts_with(prefix);
      };
    auto built = snapshot::build_change_for_import(repo, built_on, rendered, files, std::move(dir_is_live), seed.bytes);
    if (!built) return std::unexpected(std::move(built.error()));
    Change change;
    change.version = 3;
    change.kind = settling.empty() ? ChangeKind::Normal : ChangeKind::Resolution;
    for (const TreeOp& op : built->tree_ops)
      if (op.tag != TreeOp::Tag::Create && op.old.change == settling_change())
        return fail_msg("commit " + e.sha + ": its merge could not be settled to Git's tree");
    change.tree_ops = std::move(settling);
    change.tree_ops.insert(change.tree_ops.end(), std::make_move_iterator(built->tree_ops.begin()),
                           std::make_move_iterator(built->tree_ops.end()));
    change.edits = std::move(built->edits);
    std::vector<Hash> deps = std::move(built->extra_deps);
    // A content stored whole that the base holds in several versions: Git's content replaces
    // every one of them.
    for (const auto& [path, f] : rendered.files) {
      if (f.content.kind != MaterializedContent::Kind::Versions || f.content.versions.size() < 2) continue;
      auto m = files.find(path);
      if (m == files.end() || m->second.kind != f.kind || m->second.clean) continue;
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
    const Hash h = *stored;
    for (const Hash& d : change.deps) heads.erase(d);
    heads.insert(h);
    auto streamed = repo.store.get_change_streamed(h);
    if (!streamed) return store_err(std::move(streamed.error()));
    base.apply(h, change, streamed->change, streamed->texts);
    marks.changes_by_commit.insert_or_assign(e.sha, h);
    if (first_children[e.sha] > 0 && keep > 0) {
      cache.insert_or_assign(e.sha, Base{std::move(base), std::move(tree)});
      fifo.push_back(e.sha);
      if (fifo.size() > keep) {
        cache.erase(fifo.front());
        fifo.pop_front();
      }
    }
    ++summary.commits;
    timings::record_since(span, "git import: store change");
    return {};
  }

  Result<void> pass() {
    if (auto r = start(); !r) return r;
    for (const auto& e : entries) {
      if (skipped(e.sha)) continue;
      if (auto r = import_commit(e); !r) return r;
    }
    if (timings::enabled()) {
      timings::print_totals();
      std::fprintf(stderr, "timing git import: %llu bases rebuilt from history\n",
                   static_cast<unsigned long long>(rebuilt));
    }
    // The readers are done with: their children go now, not when the summary is printed.
    diff.reset();
    cat.reset();
    return {};
  }

  Result<GitImportSummary> record(std::string_view desc) {
    if (summary.commits == 0) {
      summary.heads = prior;
      return summary;
    }
    auto current = repo.current_op();
    if (!current) return std::unexpected(std::move(current.error()));
    View view = current->second.view;
    const std::string bookmark = repo.config.bookmark;
    std::optional<Hash> old_state;
    if (auto it = view.bookmarks.find(bookmark); it != view.bookmarks.end()) old_state = it->second;
    std::vector<Hash> new_heads(heads.begin(), heads.end());
    auto state = repo.store.put_state(new_heads);
    if (!state) return store_err(std::move(state.error()));
    view.bookmarks[bookmark] = *state;
    if (auto r = repo.record_op(current->first, desc, std::move(view)); !r) return std::unexpected(std::move(r.error()));
    summary.heads = new_heads.size();
    const std::string& tip = entries.back().sha;
    bool in_step = prior == 0;
    if (!in_step && old_state)
      for (const auto& [commit, s] : marks.states_by_commit)
        if (s == *old_state) in_step = true;
    if (in_step)
      if (auto w = write_states(repo, dir, *state, tip); !w) return std::unexpected(std::move(w.error()));
    if (repo.workspace_id.is_zero()) return summary;
    // Whatever the working copy holds is recorded before it moves, and it moves only when it
    // held nothing of its own: an import never discards uncommitted work.
    auto snap = snapshot::snapshot_plain(repo, desc);
    if (!snap) return std::unexpected(std::move(snap.error()));
    if (!snap->change.tree_ops.empty() || !snap->change.edits.empty()) return summary;
    std::vector<Hash> wc_heads = snap->base.heads_of(snap->change.deps);
    std::sort(wc_heads.begin(), wc_heads.end());
    std::vector<Hash> before(start_heads.begin(), start_heads.end());
    if (wc_heads != before) return summary;
    auto out = checkout::check_out(repo, new_heads, false, std::string(desc) + " (checkout)");
    if (!out) return std::unexpected(std::move(out.error()));
    summary.checked_out = true;
    return summary;
  }

  std::vector<Hash> start_heads;
};

}  // namespace

std::string import_message(std::string_view body, std::string_view sha, std::string_view author) {
  std::string out(body);
  if (out.empty() || !out.ends_with('\n')) out += '\n';
  out += "\nGit-Commit: " + std::string(sha) + "\nGit-Author: " + std::string(author) + "\n";
  return out;
}

std::optional<std::uint64_t> import_wall_ms(std::uint64_t seconds) {
  if (seconds > UINT64_MAX / 1000) return std::nullopt;
  return seconds * 1000;
}

Result<GitImportSummary> git_import_in_transaction(Repo& repo, const std::filesystem::path& dir, std::string_view rev,
                                                   std::string_view desc) {
  Importer imp{repo, dir, std::string(rev)};
  auto current = repo.current_bookmark_state();
  if (!current) return std::unexpected(std::move(current.error()));
  imp.start_heads = *current;
  std::sort(imp.start_heads.begin(), imp.start_heads.end());
  Result<void> pass;
  {
    auto batch = repo.store.begin_batch();
    pass = imp.pass();
    // What was stored is kept even when the pass failed: written once, referenced by nothing.
    // It is committed before any operation can name it.
    auto done = batch.finish();
    if (!done) return store_err(std::move(done.error()));
  }
  if (!pass) return std::unexpected(std::move(pass.error()));
  return imp.record(desc);
}

Result<GitImportSummary> git_import_checked(Repo& repo, const std::filesystem::path& dir, std::string_view rev) {
  // The branch goes to git as one argument: one that git would read as an option is refused.
  if (!is_ref_name(rev)) return fail_msg(debug_quote(rev) + " is not a valid Git branch name");
  auto current = repo.current_bookmark_state();
  if (!current) return std::unexpected(std::move(current.error()));
  if (!current->empty()) return fail_msg("git import needs an empty bookmark; import into a fresh repository");
  if (auto found = require_branch(dir, rev); !found) return std::unexpected(std::move(found.error()));
  return git_import_in_transaction(repo, dir, rev, "vek git import " + dir.string() + " " + std::string(rev));
}

}  // namespace vek::git
