#include "core/ops/git/import.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/objects/checkpoint.hpp"
#include "core/ops/checkout/check_out.hpp"
#include "core/ops/git/importer.hpp"
#include "core/ops/git/runner.hpp"
#include "core/ops/history/history.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/repo.hpp"
#include "core/timings/timings.hpp"
#include "core/util/quote.hpp"
#include "core/util/text.hpp"

namespace vek::git {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// How many base states the import keeps at most (`VEK_IMPORT_KEEP`).
std::size_t import_keep() {
  constexpr std::size_t kDefault = 16;
  auto v = repo::env_utf8("VEK_IMPORT_KEEP");
  if (!v || v->empty()) return kDefault;
  auto n = repo::parse_u64(*v);
  return n ? static_cast<std::size_t>(*n) : kDefault;
}

}  // namespace

Result<void> Importer::start() {
  auto log_entries = log(dir, rev);
  if (!log_entries) return std::unexpected(std::move(log_entries.error()));
  entries = std::move(*log_entries);
  for (std::size_t i = 0; i < entries.size(); ++i) position.emplace(entries[i].sha, i);
  parents = parent_positions(entries);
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
  // The ids earlier imports gave out stay theirs.
  auto history = history::working_copy_history(repo);
  if (!history) return std::unexpected(std::move(history.error()));
  for (const auto& h : *history)
    if (!h.working_copy && h.message.find("\nGit-Commit: ") != std::string::npos) claimed.insert(h.change_id);
  std::vector<bool> skip(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) skip[i] = skipped(entries[i].sha);
  plan = plan_bases(parents, skip, import_keep());
  // Each commit's diff is taken against the commit its base starts from.
  DiffTreePairs pairs;
  std::vector<FeedItem> items;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (skip[i]) continue;
    const bool has_diff = !entries[i].parents.empty();
    if (has_diff) pairs.emplace_back(entries[i].sha, diff_base(i));
    items.push_back(FeedItem{entries[i].sha, entries[i].tree, has_diff});
  }
  auto started = CommitFeed::start(dir, std::move(pairs), std::move(items));
  if (!started) return std::unexpected(std::move(started.error()));
  feed = std::move(*started);
  return {};
}

Result<void> Importer::pass() {
  const auto started = std::chrono::steady_clock::now();
  if (auto r = start(); !r) return r;
  std::size_t total = 0, done = 0, quarter = 1;
  for (std::size_t i = 0; i < entries.size(); ++i) total += skipped(entries[i].sha) ? 0 : 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (skipped(entries[i].sha)) continue;
    if (auto r = import_commit(i); !r) return r;
    // With phase timings, when each quarter of the commits is done: the rate along the history.
    ++done;
    while (quarter <= 4 && done * 4 >= total * quarter && timings::enabled()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      std::fprintf(stderr, "timing git import: quarter %zu %zu %lld ms\n", quarter++, done,
                   static_cast<long long>(ms.count()));
    }
  }
  if (timings::enabled()) {
    timings::print_totals();
    std::fprintf(stderr, "timing git import: %llu bases rebuilt from history\n",
                 static_cast<unsigned long long>(rebuilt));
    std::fprintf(stderr, "timing git import: %llu bases copied\n", static_cast<unsigned long long>(plan.copies));
  }
  // The readers are done with: their children go now, not when the summary is printed.
  feed.reset();
  cat.reset();
  kept.clear();
  return {};
}

// A checkpoint of the new heads when the commits since the last one call for it, as a commit
// would write: the first commit after a large import then has none to write. It is written from
// the tip's state, which holds the very changes of the heads, and only then: the state of other
// heads would be built from scratch. Only a cache, so a failure to write it is let be.
void Importer::leave_checkpoint(const std::vector<Hash>& new_heads) {
  if (!tip_state || repo.config.checkpoint_interval == 0) return;
  auto last = repo.read_checkpoint(repo.config.bookmark);
  const std::uint64_t counted = last && *last ? (*last)->second.count : 0;
  const std::uint64_t n = tip_state->changes.size();
  if ((n > counted ? n - counted : 0) < repo.config.checkpoint_interval) return;
  if (tip_state->heads() != new_heads) return;
  (void)repo.store_checkpoint(repo.config.bookmark, *tip_state, new_heads);
  tip_state.reset();
}

Result<GitImportSummary> Importer::record(std::string_view desc) {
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
  leave_checkpoint(new_heads);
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
