#include "core/ops/git/export.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ids/hash_lines.hpp"
#include "core/objects/clock.hpp"
#include "core/ops/git/commit_object.hpp"
#include "core/ops/git/fast_import.hpp"
#include "core/ops/git/marks.hpp"
#include "core/ops/git/runner.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/tags.hpp"
#include "core/state/state.hpp"
#include "core/store/atomic.hpp"
#include "core/util/quote.hpp"

namespace vek::git {

namespace {

using NewChange = std::pair<Hash, Change>;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// DEST as a Git repository: one already, or created bare when missing or an empty directory
// (then true). Anything else is refused, so no file of the user's is ever mixed into a repository.
Result<bool> prepare_destination(Repo& repo, const std::filesystem::path& dest, std::string_view branch) {
  fs::FileSystem& fs = repo.file_system();
  if (fs.stat(dest / "HEAD") || fs.stat(dest / ".git")) return false;
  auto info = fs.stat(dest);
  if (info) {
    if (!info->is_dir) return fail_msg(dest.string() + " is not a Git repository");
    auto entries = fs.list_dir(dest);
    if (!entries) return std::unexpected(Error::from_io(std::move(entries.error())));
    if (!entries->empty()) return fail_msg(dest.string() + " is not a Git repository and not empty");
  } else if (!info.error().not_found()) {
    return std::unexpected(Error::from_io(std::move(info.error())));
  } else if (auto made = fs.create_dirs(dest, store::kDirMode); !made) {
    return std::unexpected(Error::from_io(std::move(made.error())));
  }
  if (auto init = run(dest, {"init", "--bare", "-q"}); !init) return std::unexpected(std::move(init.error()));
  // A clone of the new repository checks out the exported branch, not an unborn default.
  if (auto head = run(dest, {"symbolic-ref", "HEAD", "refs/heads/" + std::string(branch)}); !head)
    return std::unexpected(std::move(head.error()));
  return true;
}

// The changes reachable from `wanted` for which `had` is false, in dependency order (ties by
// clock, then hash); `boundary` gets the had changes the walk stopped at.
Result<std::vector<NewChange>> changes_above(Repo& repo, std::span<const Hash> wanted,
                                             const std::function<bool(const Hash&)>& had, std::set<Hash>* boundary) {
  std::unordered_map<Hash, Change> found;
  std::vector<Hash> todo(wanted.begin(), wanted.end());
  while (!todo.empty()) {
    Hash h = todo.back();
    todo.pop_back();
    if (found.contains(h)) continue;
    if (had(h)) {
      if (boundary) boundary->insert(h);
      continue;
    }
    auto header = repo.store.get_change_header(h);
    if (!header) return store_err(std::move(header.error()));
    for (const Hash& d : header->deps) todo.push_back(d);
    found.emplace(h, std::move(*header));
  }
  // Kahn's order: a change comes after everything it depends on among the new ones.
  std::unordered_map<Hash, std::size_t> waiting;
  std::unordered_map<Hash, std::vector<Hash>> dependents;
  for (const auto& [h, c] : found) {
    std::size_t n = 0;
    for (const Hash& d : c.deps)
      if (found.contains(d)) {
        ++n;
        dependents[d].push_back(h);
      }
    waiting[h] = n;
  }
  using Key = std::pair<Hlc, Hash>;
  std::priority_queue<Key, std::vector<Key>, std::greater<>> ready;
  for (const auto& [h, n] : waiting)
    if (n == 0) ready.emplace(found.at(h).hlc, h);
  std::vector<NewChange> out;
  out.reserve(found.size());
  while (!ready.empty()) {
    Hash h = ready.top().second;
    ready.pop();
    for (const Hash& next : dependents[h])
      if (--waiting[next] == 0) ready.emplace(found.at(next).hlc, next);
    out.emplace_back(h, std::move(found.at(h)));
  }
  return out;
}

std::string first_line(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

CommitText commit_text(Repo& repo, const Op& op, const std::vector<NewChange>& changes) {
  CommitText text;
  if (changes.size() == 1) {
    const auto& [hash, change] = changes.front();
    text.message = change.message;
    if (!text.message.ends_with('\n')) text.message += '\n';
    text.message += "\nChange-Id: " + change.change_id.to_hex() + "\nVek-Hash: " + hash.to_hex() + "\n";
    text.author = author_line(repo, change);
    text.time = change.hlc.wall_ms / 1000;
    return text;
  }
  text.author = std::string(kDefaultIdentity);
  text.time = op.hlc.wall_ms / 1000;
  if (changes.empty()) {
    text.message = "vek: " + op.command + "\n\n";
    return text;
  }
  text.message = "vek: " + op.command + " (" + std::to_string(changes.size()) + " changes)\n\n";
  std::string hashes;
  for (const auto& [hash, change] : changes) {
    text.message += "- " + change.change_id.to_hex_prefix(8) + " " + first_line(change.message) + "\n";
    if (!hashes.empty()) hashes += ' ';
    hashes += hash.to_hex();
  }
  text.message += "\nVek-Changes: " + hashes + "\n";
  return text;
}

// The lines of a git command's output.
std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl != 0) out.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// The commits among SHAS that no other of them reaches, in their order; none when DEST lacks one.
std::optional<std::vector<std::string>> independent(const std::filesystem::path& dest, std::vector<std::string> shas) {
  std::vector<std::string> args = {"merge-base", "--independent"};
  args.insert(args.end(), shas.begin(), shas.end());
  auto out = run(dest, args);
  if (!out) return std::nullopt;
  const std::vector<std::string> kept = output_lines(*out);
  std::erase_if(shas, [&](const std::string& s) { return std::find(kept.begin(), kept.end(), s) == kept.end(); });
  return shas;
}

struct Walk {
  Repo& repo;
  const std::filesystem::path& dest;
  const std::map<Hash, std::string>& git_states;
  std::map<Hash, std::uint64_t>& vek_marks;
  std::string& stream;
  std::uint64_t next_mark = 1;
  std::uint64_t skipped_pins = 0;
  GitExportSummary summary;

  std::optional<std::pair<Hash, std::vector<Hash>>> prev;
  std::optional<std::string> parent_ref;
  // The full state of the last commit written, and its heads: the next state usually grows
  // from it by a few changes, which is far cheaper than loading it again.
  std::optional<State> loaded;
  std::vector<Hash> loaded_heads;
  // The tree of the last commit written and its mark: a commit on top of it lists only what
  // differs.
  std::optional<std::pair<std::uint64_t, GitTree>> last_tree;
  // States found to be Git commits DEST holds, to be added to its `git-states` once Git has
  // taken the stream; and what every destination's `git-states` says, read when first needed.
  std::map<Hash, std::string> learned;
  std::optional<std::map<Hash, std::string>> every_state;

  // A remote that may hold the Git commits imported changes carry, while it still answers.
  std::string_view source;

  bool holds(const std::string& sha) { return static_cast<bool>(run(dest, {"cat-file", "-e", sha + "^{commit}"})); }
  // Whether DEST has the commit, fetched from `source` when it lacks it: a branch pushed anew
  // then grows from the commits an import came from, not from a copy of them. A commit is
  // fetched with all its history, so a few fetches bring a whole import; after the first one
  // the remote refuses, it is not asked again.
  bool has_commit(const std::string& sha) {
    if (holds(sha)) return true;
    if (source.empty() || !is_object_name(sha)) return false;
    if (!run(dest, {"fetch", "-q", "--no-tags", "--no-write-fetch-head", std::string(source), sha})) {
      source = {};
      return false;
    }
    return holds(sha);
  }

  // The Git commit of DEST that a state is exactly, when it is one: a state an import made from
  // that commit, told by another destination's `git-states`, or by its changes: each carries a
  // commit of that commit's history (a "Git-Commit:" trailer) and each commit of it is carried.
  // Such a state is that commit itself, never a new commit with its history for parents.
  std::optional<std::string> git_commit_of(const Hash& state, const std::vector<Hash>& heads) {
    if (!every_state) every_state = every_git_state(repo);
    if (auto it = every_state->find(state); it != every_state->end() && has_commit(it->second)) return it->second;
    std::vector<std::string> tips;
    for (const Hash& h : heads) {
      auto header = repo.store.get_change_header(h);
      if (!header) return std::nullopt;
      auto sha = commit_trailer(header->message);
      if (!sha || !is_object_name(*sha)) return std::nullopt;
      tips.push_back(std::move(*sha));
    }
    for (const std::string& sha : tips)
      if (!has_commit(sha)) return std::nullopt;
    auto tip = independent(dest, std::move(tips));
    if (!tip || tip->size() != 1) return std::nullopt;
    auto listed = run(dest, {"rev-list", tip->front()});
    if (!listed) return std::nullopt;
    std::vector<std::string> history = output_lines(*listed);
    std::sort(history.begin(), history.end());
    auto changes = changes_above(repo, heads, [](const Hash&) { return false; }, nullptr);
    if (!changes || changes->size() != history.size()) return std::nullopt;
    std::vector<std::string> carried;
    for (const auto& [h, c] : *changes) {
      auto sha = commit_trailer(c.message);
      if (!sha) return std::nullopt;
      carried.push_back(std::move(*sha));
    }
    std::sort(carried.begin(), carried.end());
    if (carried != history) return std::nullopt;
    return tip->front();
  }

  // The new changes of `heads` against the previous state, and that state loaded.
  Result<State> state_for(const std::vector<Hash>& heads, std::vector<NewChange>& changes) {
    const std::vector<Hash> had_heads = prev ? prev->second : std::vector<Hash>{};
    const bool grows = loaded && loaded_heads == had_heads;
    std::set<Hash> boundary;
    bool listed = false;
    if (grows) {
      const State& base = *loaded;
      auto list = changes_above(repo, heads, [&](const Hash& h) { return base.contains_change(h); }, &boundary);
      if (list) changes = std::move(*list);
      listed = static_cast<bool>(list);
    } else {
      std::unordered_set<Hash> had;
      auto below = changes_above(repo, had_heads, [](const Hash&) { return false; }, nullptr);
      if (below) {
        for (const auto& [h, c] : *below) had.insert(h);
        auto list = changes_above(repo, heads, [&](const Hash& h) { return had.contains(h); }, nullptr);
        if (list) changes = std::move(*list);
      }
    }
    // The loaded state serves when the new heads reach all of it: then the new state is it and
    // the new changes.
    // A list that could not be made leaves the commit without changes, and the state is loaded whole.
    bool extends = grows && listed;
    if (grows)
      for (const Hash& p : had_heads)
        if (!boundary.contains(p) &&
            std::none_of(boundary.begin(), boundary.end(), [&](const Hash& b) { return loaded->descends_from(b, p); }))
          extends = false;
    if (extends) {
      // The previous state is done with: it grows in place, with no copy of its change map.
      State next = std::move(*loaded);
      loaded.reset();
      for (const auto& [h, c] : changes) {
        auto full = repo.store.get_change(h);
        if (!full) return store_err(std::move(full.error()));
        next.apply_change(h, full->first);
      }
      if (auto missing = next.missing_dependency())
        return std::unexpected(Error::state(missing->change, missing->dependency));
      return next;
    }
    return repo::load_state(repo, heads, {.history_only = false});
  }

  // The Git commits that new heads of the state were imported from, when DEST has them: they
  // become further parents, so a state that joins fetched commits with local work is a merge
  // Git can take as a fast-forward, not a line beside the fetched one.
  std::vector<std::string> imported_parents(const std::vector<Hash>& heads, const std::vector<NewChange>& changes) {
    std::vector<std::string> out;
    for (const auto& [h, c] : changes) {
      if (std::find(heads.begin(), heads.end(), h) == heads.end()) continue;
      auto sha = commit_trailer(c.message);
      if (!sha || (parent_ref && *parent_ref == *sha) || std::find(out.begin(), out.end(), *sha) != out.end())
        continue;
      if (!has_commit(*sha)) continue;
      out.push_back(std::move(*sha));
    }
    // Only the tips of the Git lines joined: a commit another of them reaches is in the merge's
    // history already, so a history of many heads gives one parent, not one for each.
    if (out.size() < 2) return out;
    auto tips = independent(dest, out);
    return tips ? std::move(*tips) : out;
  }

  Result<void> write_state(const Op& op, const Hash& state_hash, const std::vector<Hash>& heads) {
    std::vector<NewChange> changes;
    auto state = state_for(heads, changes);
    if (!state) return std::unexpected(std::move(state.error()));
    MaterializedState rendered = state->materialize();
    std::vector<std::string> merges = imported_parents(heads, changes);
    // Commits fetched from Git are in the merge's history already: the message names only
    // the changes made here, so the merge claims no imported change as its own.
    if (!merges.empty())
      std::erase_if(changes, [](const NewChange& nc) { return commit_trailer(nc.second.message).has_value(); });
    CommitText commit = commit_text(repo, op, changes);
    commit.message += "Vek-State: " + state_hash.to_hex() + "\n";
    if (State::has_conflicts(rendered)) commit.message += "Vek-Conflicted: true\n";
    commit.mark = next_mark;
    commit.parent = parent_ref;
    commit.merges = std::move(merges);
    if (!commit.parent && !commit.merges.empty()) {
      commit.parent = commit.merges.front();
      commit.merges.erase(commit.merges.begin());
    }
    auto tree = git_tree(repo, rendered, skipped_pins);
    if (!tree) return std::unexpected(std::move(tree.error()));
    const bool on_last = last_tree && parent_ref == ":" + std::to_string(last_tree->first);
    append_commit(stream, commit, *tree, on_last ? &last_tree->second : nullptr);
    last_tree.emplace(next_mark, std::move(*tree));
    vek_marks[state_hash] = next_mark;
    parent_ref = ":" + std::to_string(next_mark);
    ++next_mark;
    ++summary.exported;
    loaded.emplace(std::move(*state));
    loaded_heads = heads;
    return {};
  }

  Result<void> step(const Op& op, std::string_view bookmark) {
    auto it = op.view.bookmarks.find(std::string(bookmark));
    if (it == op.view.bookmarks.end()) return {};
    const Hash& s = it->second;
    if (prev && prev->first == s) return {};
    auto heads = repo.store.get_state(s);
    if (!heads) return {};  // an unreadable state of the log is passed over
    if (heads->empty()) {
      prev.emplace(s, std::vector<Hash>{});
      return {};
    }
    if (auto known = git_states.find(s); known != git_states.end()) {
      parent_ref = known->second;
    } else if (auto mark = vek_marks.find(s); mark != vek_marks.end()) {
      parent_ref = ":" + std::to_string(mark->second);
    } else if (auto found = learned.find(s); found != learned.end()) {
      parent_ref = found->second;
    } else if (auto commit = git_commit_of(s, *heads)) {
      parent_ref = *commit;
      learned.emplace(s, std::move(*commit));
    } else {
      if (auto w = write_state(op, s, *heads); !w) return w;
      prev.emplace(s, std::move(*heads));
      return {};
    }
    prev.emplace(s, std::move(*heads));
    ++summary.already_exported;
    return {};
  }

  Result<void> tag(const TagRecord& tag) {
    std::string ref;
    if (auto known = git_states.find(tag.state); known != git_states.end()) {
      ref = known->second;
    } else if (auto mark = vek_marks.find(tag.state); mark != vek_marks.end()) {
      ref = ":" + std::to_string(mark->second);
    } else if (auto found = learned.find(tag.state); found != learned.end()) {
      ref = found->second;
    } else {
      auto state = repo::load_state(repo, tag.heads, {.history_only = false});
      if (!state) return std::unexpected(std::move(state.error()));
      CommitText commit;
      commit.mark = next_mark;
      commit.author = std::string(kDefaultIdentity);
      commit.time = objects::now_ms() / 1000;
      commit.message = "vek: tag " + tag.name + "\n\n" + (tag.message.empty() ? "" : tag.message + "\n\n") +
                       "Vek-State: " + tag.state.to_hex() + "\n";
      if (auto w = write_commit(repo, stream, commit, state->materialize(), skipped_pins); !w) return w;
      vek_marks[tag.state] = next_mark;
      ref = ":" + std::to_string(next_mark);
      ++next_mark;
      ++summary.exported;
    }
    stream += "reset refs/tags/" + tag.name + "\nfrom " + ref + "\n\n";
    return {};
  }
};

// The refs of DEST the run moves must hold a commit that this repository wrote or imported:
// fast-import runs with --force, and a commit made in Git on top of an export would be lost.
Result<void> check_refs_are_ours(Repo& repo, const std::filesystem::path& dest, const std::vector<std::string>& refs,
                                 const std::filesystem::path& git_marks_path, fs::FileSystem& fs,
                                 const std::map<Hash, std::string>& git_states) {
  auto listed = run(dest, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/", "refs/tags/"});
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::unordered_map<std::string, std::string> present;
  std::string_view text = *listed;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos)
      present.emplace(std::string(line.substr(blank + 1)), std::string(line.substr(0, blank)));
  }
  std::unordered_set<std::string> ours;
  if (!present.empty()) {
    auto marks_text = read_marks_text(fs, git_marks_path);
    if (!marks_text) return std::unexpected(std::move(marks_text.error()));
    for (auto& [mark, commit] : parse_git_marks(*marks_text)) ours.insert(std::move(commit));
    for (const auto& [state, commit] : git_states) ours.insert(commit);
  }
  std::optional<std::unordered_map<std::string, Hash>> imported;
  for (const auto& ref : refs) {
    auto it = present.find(ref);
    if (it == present.end() || ours.contains(it->second)) continue;
    // A commit imported from Git is kept by a change here: moving the ref loses nothing.
    if (!imported) {
      auto carried = imported_commits(repo);
      if (!carried) return std::unexpected(std::move(carried.error()));
      imported = std::move(*carried);
    }
    if (imported->contains(it->second)) continue;
    return fail_msg(ref + " in " + dest.string() + " is at " + it->second.substr(0, 12) +
                    ", a commit vek did not export; refusing to move it");
  }
  return {};
}

Result<void> run_fast_import(const std::filesystem::path& dest, const std::filesystem::path& git_marks, bool have_marks,
                             std::string_view stream) {
  std::vector<std::string> args = {"fast-import", "--quiet", "--done", "--force", "--export-marks=" + git_marks.string()};
  if (have_marks) args.push_back("--import-marks=" + git_marks.string());
  auto cmd = command(dest, args);
  if (!cmd) return fail_msg("running git fast-import: " + cmd.error().to_string());
  cmd->input.resize(stream.size());
  std::memcpy(cmd->input.data(), stream.data(), stream.size());
  cmd->max_output = 1 << 20;
  auto out = process::run(*cmd);
  if (!out) {
    if (out.error().kind == process::FailureKind::Start) return fail_msg("running git fast-import: " + out.error().io.message);
    return std::unexpected(Error::from_io(std::move(out.error().io)));
  }
  if (!out->input_complete) {
    // Git stopped reading: the stream did not reach it whole, whatever its exit status says.
    IoError io = IoError::from_errno(out->input_error != 0 ? out->input_error : EPIPE);
    io.message = "writing to git fast-import: " + io.message;
    if (std::string err = output_text(out->err); !err.empty()) io.message += ": " + err;
    return std::unexpected(Error::from_io(std::move(io)));
  }
  if (!out->success()) return fail_msg("git fast-import failed: " + output_text(out->err));
  return {};
}

}  // namespace

Result<GitExportSummary> export_to_git(Repo& repo, const std::filesystem::path& dest, std::string_view branch,
                                       std::string_view source) {
  if (!is_ref_name(branch)) return fail_msg(debug_quote(branch) + " is not a valid Git branch name");
  auto created = prepare_destination(repo, dest, branch);
  if (!created) return std::unexpected(std::move(created.error()));
  auto dir = dir_for(repo, dest);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code ec;
  const std::filesystem::path git_dir = std::filesystem::absolute(*dir, ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value()));
  fs::FileSystem& fs = repo.file_system();
  const std::filesystem::path vek_marks_path = git_dir / kVekMarks, git_marks_path = git_dir / kGitMarks;
  auto marks_text = read_marks_text(fs, vek_marks_path);
  if (!marks_text) return std::unexpected(std::move(marks_text.error()));
  auto states_text = read_marks_text(fs, git_dir / kGitStates);
  if (!states_text) return std::unexpected(std::move(states_text.error()));
  // A repository made just now holds none of the commits the marks of an earlier DEST at this
  // path name (deleted since): they are passed over, and Git is not given them.
  std::map<Hash, std::uint64_t> vek_marks = *created ? std::map<Hash, std::uint64_t>{} : parse_hash_numbers(*marks_text);
  const std::map<Hash, std::string> git_states = *created ? std::map<Hash, std::string>{} : parse_states(*states_text);

  std::string stream;
  Walk walk{repo, dest, git_states, vek_marks, stream};
  walk.source = source;
  for (const auto& [state, mark] : vek_marks) walk.next_mark = std::max(walk.next_mark, mark + 1);
  walk.summary.branch = std::string(branch);

  auto current = repo.current_bookmark_state();
  if (!current) return std::unexpected(std::move(current.error()));
  walk.summary.heads = current->size();
  auto log = repo.op_log();
  if (!log) return std::unexpected(std::move(log.error()));
  const std::string bookmark = repo.config.bookmark;
  for (auto it = log->rbegin(); it != log->rend(); ++it)
    if (auto done = walk.step(it->second, bookmark); !done) return std::unexpected(std::move(done.error()));
  walk.loaded.reset();
  walk.last_tree.reset();

  std::vector<std::string> moved;
  if (walk.parent_ref) {
    stream += "reset refs/heads/" + std::string(branch) + "\nfrom " + *walk.parent_ref + "\n\n";
    moved.push_back("refs/heads/" + std::string(branch));
  }
  auto tags = repo.tags();
  if (!tags) return std::unexpected(std::move(tags.error()));
  for (const auto& t : *tags) {
    if (!is_ref_name(t.name)) return fail_msg("the tag " + debug_quote(t.name) + " is not a valid Git tag name");
    if (auto done = walk.tag(t); !done) return std::unexpected(std::move(done.error()));
    moved.push_back("refs/tags/" + t.name);
  }
  stream += "done\n";

  if (auto ours = check_refs_are_ours(repo, dest, moved, git_marks_path, fs, git_states); !ours)
    return std::unexpected(std::move(ours.error()));
  if (auto ran = run_fast_import(dest, git_marks_path, !*created && fs.stat(git_marks_path), stream); !ran)
    return std::unexpected(std::move(ran.error()));
  if (auto w = store::write_atomic(vek_marks_path, ids::hash_value_lines(vek_marks), store::kFileMode, fs); !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  if (!walk.learned.empty())
    if (auto w = write_states(repo, dest, walk.learned); !w) return std::unexpected(std::move(w.error()));
  (void)run(dest, {"update-ref", "-d", std::string(kExportRef)});
  walk.summary.skipped_pins = walk.skipped_pins;
  return walk.summary;
}

Result<GitExportSummary> git_export(Repo& repo, const std::filesystem::path& dest) {
  return export_to_git(repo, dest, repo.config.bookmark);
}

}  // namespace vek::git
