/*
 * Rebuilds each compared commit of a branch from its imported changes and compares the result with
 * Git's files. Commits are taken in log order; each one's set of changes is the union of its
 * parents' sets plus the change that carries it. From that set comes a state, grown from the first
 * parent's cached one where possible, next to a file listing that is updated the same way from
 * Git's diff. Mismatches are collected in the report, while failures to read the repository or Git
 * end the run with an error.
 */
#include "core/ops/git/verify.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/ops/git/marks.hpp"
#include "core/ops/git/readers.hpp"
#include "core/ops/git/runner.hpp"
#include "core/ops/git/tree_check.hpp"
#include "core/ops/snapshot/subrepo_pins.hpp"
#include "core/graph/order.hpp"
#include "core/graph/render.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/repo.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "core/timings/timings.hpp"
#include "core/util/quote.hpp"
#include "core/util/utf8.hpp"

namespace vek::git {

namespace {

// How many commits keep their state and listing for first-parent children. An evicted one costs a
// fresh load, not a different result.
constexpr std::size_t kStateCache = 8;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

std::string kind_name(NodeKind k) {
  switch (k) {
    case NodeKind::File: return "File";
    case NodeKind::Dir: return "Dir";
    case NodeKind::Symlink: return "Symlink";
    case NodeKind::Subrepo: return "Subrepo";
  }
  return "File";
}

// Splits at newlines and keeps the piece after the last one, even when empty: "a\n" gives "a" and
// "", while "a" gives one piece. A missing final newline therefore shows up as a difference.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// An index past the end is shown as "(end)", for when one text is a prefix of the other. The cut
// is at 60 bytes and may split a character, hence the lossy conversion before quoting.
std::string excerpt(const std::vector<std::string_view>& list, std::size_t i) {
  if (i >= list.size()) return debug_quote("(end)");
  return debug_quote(utf8::lossy(list[i].substr(0, 60)));
}

// "{first 12 of its Git-Commit} {subject}", "?" for a change without the trailer.
std::string change_label(const std::string& message) {
  std::string commit = "?";
  std::size_t pos = 0;
  while (pos <= message.size()) {
    std::size_t nl = message.find('\n', pos);
    std::string_view line = std::string_view(message).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The prefix is 12 bytes long, so substr(12, 12) takes the first 12 characters after it.
    if (line.starts_with("Git-Commit: ")) {
      commit = std::string(line.substr(12, 12));
      break;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return commit + " " + message.substr(0, message.find('\n'));
}

// The standard library has no hash for pairs, which the sets of finished comparisons are keyed by.
struct PairHash {
  std::size_t operator()(const std::pair<Hash, std::string>& p) const {
    return std::hash<Hash>{}(p.first) ^ std::hash<std::string>{}(p.second);
  }
};

}  // namespace

std::string compare_lines(std::string_view ours, std::string_view theirs) {
  auto a = pieces(ours), b = pieces(theirs);
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "line " + std::to_string(i + 1) + ": has " + excerpt(a, i) + ", Git has " + excerpt(b, i) + " (" +
         std::to_string(a.size()) + " lines, Git has " + std::to_string(b.size()) + ")";
}

Result<GitVerifyReport> git_verify(Repo& repo, const std::filesystem::path& dir, std::string_view branch,
                                   std::optional<std::uint64_t> last) {
  // The name is validated before any Git command is given it.
  if (!is_ref_name(branch)) return fail_msg(debug_quote(branch) + " is not a valid Git branch name");
  if (auto found = require_branch(dir, branch); !found) return std::unexpected(std::move(found.error()));
  auto entries = log(dir, branch);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto carried = imported_commits(repo);
  if (!carried) return std::unexpected(std::move(carried.error()));
  auto batch = cat_file_start(dir);
  if (!batch) return std::unexpected(std::move(batch.error()));

  // Counted over the whole log beforehand, so the main loop can tell when the last child has used
  // a commit's set, state or listing, and can then release or move it.
  std::unordered_map<std::string, std::size_t> first_children, children;
  DiffTreePairs pairs;
  std::uint64_t at = 0;
  for (const auto& e : *entries) {
    ++at;
    if (!e.parents.empty()) ++first_children[e.parents.front()];
    for (const auto& p : e.parents) ++children[p];
    // With 10 commits and last = 3, commit 8 is checked (8 + 3 > 10) and commit 7 is not. The test
    // in the main loop is the exact opposite; the two must stay in step, because the diffs
    // requested here are the ones read there.
    const bool checked = !last || at + *last > entries->size();
    if (checked && !e.parents.empty()) pairs.emplace_back(e.sha, e.parents.front());
  }
  auto stream = diff_tree_start(dir, std::move(pairs));
  if (!stream) return std::unexpected(std::move(stream.error()));
  // A commit's set lives until its last child has taken it: memory follows the width of the
  // history, not its length.
  std::unordered_map<std::string, std::shared_ptr<const std::set<Hash>>> sets;
  struct Cached {
    State state;
    GitTreeListing listing;
  };
  std::unordered_map<std::string, Cached> cache;
  std::deque<std::string> fifo;
  // Comparisons that already matched, as our content (a graph key or an object hash) paired with
  // Git's blob id. Files that stay the same from commit to commit are then not compared again.
  std::unordered_set<std::pair<Hash, std::string>, PairHash> text_seen, content_seen;
  TreeCheck trees;

  GitVerifyReport report;
  const std::uint64_t total = entries->size();
  std::uint64_t index = 0;
  for (const auto& e : *entries) {
    ++index;
    ++report.commits;
    auto set = std::make_shared<std::set<Hash>>();
    // Sets are found only for parents already visited, so the log has to list parents before their
    // children. A parent without a stored set adds nothing.
    for (const auto& p : e.parents) {
      auto it = sets.find(p);
      if (it == sets.end()) continue;
      if (set->empty()) *set = *it->second;
      else set->insert(it->second->begin(), it->second->end());
      if (--children[p] == 0) sets.erase(it);
    }
    // A commit that no change carries is reported, yet its set still passes the parents' changes
    // on to its children.
    if (auto c = carried->find(e.sha); c != carried->end()) set->insert(c->second);
    else report.differences.emplace_back(e.sha, "no imported change carries this commit");
    if (children[e.sha] > 0) sets.emplace(e.sha, set);
    if (report.differences.size() >= kMaxDifferences) break;
    // Older commits stop here: their sets are needed by later commits, but no state is built and
    // no diff was requested for them.
    if (last && index + *last <= total) {
      ++report.followed;
      continue;
    }

    // ---- the state: from the first parent's where it is cached
    auto span = timings::now_if_enabled();
    std::optional<State> state;
    std::optional<GitTreeListing> tree;
    if (!e.parents.empty()) {
      const std::string& p = e.parents.front();
      std::size_t& left = first_children[p];
      if (left > 0) --left;
      if (auto it = cache.find(p); it != cache.end()) {
        // No other commit has this one as its first parent, so the cached state can be moved out
        // instead of cloned.
        if (left == 0) {
          state.emplace(std::move(it->second.state));
          tree.emplace(std::move(it->second.listing));
          cache.erase(it);
          // The queue must lose the entry along with the cache; a stale id left in it would count
          // towards the limit and be evicted in place of a live one.
          fifo.erase(std::find(fifo.begin(), fifo.end(), p));
        } else {
          state.emplace(it->second.state.clone());
          tree.emplace(it->second.listing);
        }
        for (const Hash& h : *set) {
          if (state->contains_change(h)) continue;
          bool loaded = false;
          auto c = repo.store.get_change_streamed(h);
          if (!c) return store_err(std::move(c.error()));
          // Which form of the change to apply depends on whether the state holds the graph of a
          // node it edits. If it holds none, the streamed change is applied with its separate
          // texts; otherwise the change is read again in full.
          for (const Edit& ed : c->change.edits) loaded = loaded || state->graphs.contains(ed.node);
          if (!loaded) {
            state->apply_change(h, c->change, c->texts);
          } else {
            auto full = repo.store.get_change(h);
            if (!full) return store_err(std::move(full.error()));
            state->apply_change(h, full->first);
          }
        }
      }
    }
    // Reached for a root commit, or when the first parent was not compared or has been evicted.
    // The state is then built from the whole set of changes.
    if (!state) {
      std::vector<Hash> heads(set->begin(), set->end());
      auto loaded = repo::load_state(repo, heads, {.history_only = true});
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      state.emplace(std::move(*loaded));
    }

    timings::record_since(span, "git verify: states");
    // The commit's files: its first parent's with the changed paths, listed whole otherwise.
    TreeCheck::Trees new_trees;
    if (!e.parents.empty()) {
      // Read even when there is no parent listing to update: a diff was requested for each
      // compared commit with a parent, and the changed trees are needed for the check below.
      auto changed = diff_tree_read(**stream, e.sha);
      if (!changed) {
        // Git's diff stops at a tree it cannot read: that tree is named, when it is one.
        if (auto r = trees.check(*batch, e.sha, e.tree); !r) return std::unexpected(std::move(r.error()));
        return std::unexpected(std::move(changed.error()));
      }
      for (auto& d : *changed) {
        // Directories go to the tree check, except deleted ones, which have no new id to read.
        // Other paths are set or erased in the listing inherited from the parent.
        if (d.tree) {
          if (d.change) new_trees.emplace_back(std::move(d.path), std::move(d.change->second));
        } else if (tree) {
          if (d.change) tree->insert_or_assign(std::move(d.path), std::move(*d.change));
          else tree->erase(d.path);
        }
      }
    }
    if (!tree) {
      auto listed = ls_tree(dir, e.sha);
      if (!listed) return std::unexpected(std::move(listed.error()));
      tree.emplace(std::move(*listed));
    }
    timings::record_since(span, "git verify: trees");
    const std::string label = e.sha.substr(0, 12);
    auto diff = [&](std::string message) { report.differences.emplace_back(e.sha, label + ": " + message); };
    // Git's listings take a name with a "/" for a path and give a name listed twice one entry:
    // such a tree is never called reproduced.
    auto unsound = trees.problem(*batch, e.sha, e.tree, new_trees);
    if (!unsound) return std::unexpected(std::move(unsound.error()));
    // A bad tree is recorded as a difference and the files are still compared.
    if (*unsound) diff(std::move(**unsound));
    auto [problems, state_entries] = state->tree_entries();

    bool has_gitlink = false;
    // First pass: pick the text files whose graphs are needed, so they can be read together.
    // Submodules, symlinks, missing paths and opaque files are left to the second pass, which does
    // not use graphs for them.
    std::vector<NodeId> load;
    for (const auto& [path, entry] : *tree) {
      const auto& [mode, sha] = entry;
      if (mode == "160000") has_gitlink = true;
      if (mode == "160000" || mode == "120000") continue;
      auto it = state_entries->find(path);
      if (it == state_entries->end() || it->second.kind != NodeKind::File || it->second.mode.opaque) continue;
      auto key = state->graph_key(it->second.node);
      // This graph has already rendered to exactly this blob. Leaving it out of the load is what
      // makes the second pass skip the file.
      if (key && text_seen.contains({*key, sha})) continue;
      load.push_back(it->second.node);
    }
    // The graphs are read beside the state, which stays history-only: its graph keys stay known
    // for the text cache, and later changes are applied without their texts.
    timings::record_since(span, "git verify: same");
    RepoBlobSource source(repo);
    auto graphs = state->read_graphs_of(load, source);
    if (!graphs) return std::unexpected(Error::from_object(std::move(graphs.error())));
    // Holds pointers into graphs, which must outlive it and stay unchanged.
    std::unordered_map<NodeId, const FileGraph*> loaded_now;
    for (const auto& [node, graph] : *graphs) loaded_now.emplace(node, &graph);
    timings::record_since(span, "git verify: graphs");

    std::vector<std::string> conflicts;
    for (const auto& [path, entry] : *tree) {
      const auto& [mode, sha] = entry;
      auto it = state_entries->find(path);
      if (it == state_entries->end()) {
        diff(path + " is missing");
        continue;
      }
      ++report.files;
      const TreeEntry& t = it->second;
      // Left empty for a text file, so a submodule path that holds one is reported as "File with 0
      // pins".
      const std::vector<Hash> versions =
          t.kind == NodeKind::File && !t.mode.opaque ? std::vector<Hash>{} : state->binary_versions(t.node);
      if (mode == "160000") {
        if (t.kind != NodeKind::Subrepo || versions.size() != 1) {
          diff(path + " is not one submodule pin: " + kind_name(t.kind) + " with " + std::to_string(versions.size()) +
               " pins");
          continue;
        }
        auto bytes = repo.read_object(versions[0]);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        auto pin = subrepo::decode_pin(*bytes);
        if (!pin) return std::unexpected(Error::from_object(std::move(pin.error())));
        const GitPin* g = std::get_if<GitPin>(&*pin);
        // A pin of another kind than GitPin is reported the same way as a different commit id.
        if (!g || g->sha != sha) diff(path + " pins another commit");
        continue;
      }
      if (mode == "120000") {
        auto blob = cat_file_read(*batch, sha);
        if (!blob) return std::unexpected(std::move(blob.error()));
        bool same = false;
        if (t.kind == NodeKind::Symlink && versions.size() == 1) {
          auto ours = repo.read_object(versions[0]);
          if (!ours) return std::unexpected(std::move(ours.error()));
          // Git stores a symlink's target as the blob's content, so the bytes are compared
          // directly.
          same = *ours == *blob;
        }
        if (!same) diff("symlink " + path + " differs");
        continue;
      }
      // There is no continue here: a wrong executable bit and different content are reported
      // separately.
      if (t.mode.exec != (mode == "100755")) diff(path + " executable bit differs");
      if (t.kind != NodeKind::File || t.mode.opaque) {
        // Zero versions or several competing ones cannot be matched with a single blob, so the
        // content comparison is skipped.
        if (versions.size() != 1) {
          diff(path + " is not one file");
          continue;
        }
        if (content_seen.contains({versions[0], sha})) continue;
        auto ours = repo.read_object(versions[0]);
        if (!ours) return std::unexpected(std::move(ours.error()));
        auto blob = cat_file_read(*batch, sha);
        if (!blob) return std::unexpected(std::move(blob.error()));
        if (*ours == *blob) content_seen.insert({versions[0], sha});
        else diff(path + " differs");
        continue;
      }
      auto graph = loaded_now.find(t.node);
      if (graph == loaded_now.end()) continue;  // vouched for by an earlier comparison
      const auto sections = graph::order(*graph->second, *state);
      const Bytes rendered =
          lines::render(*graph->second, sections, [&](const Hash& h) { return state->change_label(h); });
      const bool conflicted = sections_conflict(sections);
      if (conflicted) {
        // Finding the conflicting changes needs the graph inside a state. It is loaded into a
        // clone because the original must stay history-only for the cache.
        State with_graph = state->clone();
        const NodeId one[] = {t.node};
        if (auto r = with_graph.load_graphs_of(one, source); !r) return std::unexpected(Error::from_object(std::move(r.error())));
        std::string labels;
        for (const Hash& h : with_graph.file_diff_base(t.node).conflict_changes) {
          const ChangeMeta* meta = state->change(h);
          if (!meta) continue;
          if (!labels.empty()) labels += " and ";
          labels += change_label(meta->message);
        }
        conflicts.push_back(path + " between " + labels);
      }
      auto blob = cat_file_read(*batch, sha);
      if (!blob) return std::unexpected(std::move(blob.error()));
      if (rendered == *blob) {
        // A conflicted file is not remembered even when its bytes match; otherwise a later commit
        // with the same graph and blob would skip it and its conflict would go unreported.
        if (!conflicted)
          if (auto key = state->graph_key(t.node)) text_seen.insert({*key, sha});
      } else {
        diff(path + " differs: " + compare_lines(as_text(rendered), as_text(*blob)));
      }
    }
    timings::record_since(span, "git verify: compare");
    if (!conflicts.empty()) {
      std::string joined;
      for (const auto& c : conflicts) joined += (joined.empty() ? "" : "; ") + c;
      diff("the state is conflicted: " + joined);
    }
    // The reverse direction: paths the state has and Git lacks. Directories are passed over, and
    // .vekmodules is accepted when the commit has at least one submodule.
    for (const auto& [path, t] : *state_entries) {
      if (t.kind == NodeKind::Dir || tree->contains(path)) continue;
      if (path == ".vekmodules" && has_gitlink) continue;
      diff(path + " is extra");
    }
    // Kept only if a commit still to come has this one as its first parent. Nothing below uses the
    // state or listing, so both are moved. When a ninth entry goes in, the oldest is dropped.
    if (first_children[e.sha] > 0) {
      cache.insert_or_assign(e.sha, Cached{std::move(*state), std::move(*tree)});
      fifo.push_back(e.sha);
      if (fifo.size() > kStateCache) {
        cache.erase(fifo.front());
        fifo.pop_front();
      }
    }
    // The limit is tested between commits, so one commit with many differences can take the report
    // past it.
    if (report.differences.size() >= kMaxDifferences) break;
  }
  timings::print_totals();
  return report;
}

}  // namespace vek::git
