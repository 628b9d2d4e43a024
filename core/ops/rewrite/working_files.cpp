// The rewritten working copy as files: the checkout writes its base with the change's paths
// named in its journal, so that a checkout killed part-way is finished, those paths included,
// by `vek checkout --finish`; then the paths are put back and the workspace named again.
#include "core/ops/rewrite/working_files.hpp"

#include <set>

#include "core/error/try.hpp"
#include "core/ops/checkout/check_out.hpp"
#include "core/ops/switch/switch.hpp"
#include "core/repo/checkout_journal.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"

namespace vek::rewrite {

namespace {

using Kind = repo::JournalCarry::Kind;

// One path of the change as the checkout's journal carries it: its content stored, a
// subrepo left where it is, a path the change lacks removed.
Result<repo::JournalCarry> carried_entry(Repo& repo, const std::string& path, const MaterializedState& files) {
  repo::JournalCarry c;
  c.path = path;
  auto it = files.files.find(path);
  if (it == files.files.end()) {
    c.kind = Kind::Remove;
    return c;
  }
  const MaterializedFile& f = it->second;
  if (f.kind == NodeKind::Subrepo || f.content.kind == MaterializedContent::Kind::Directory) {
    c.kind = Kind::Keep;
    return c;
  }
  c.kind = f.kind == NodeKind::Symlink ? Kind::Symlink : (f.mode.exec ? Kind::Executable : Kind::File);
  if (f.content.kind == MaterializedContent::Kind::Text) {
    auto blob = repo.store_blob(f.content.bytes);
    if (!blob) return std::unexpected(Error::from_store(std::move(blob.error())));
    c.blob = *blob;
    return c;
  }
  // An opaque file or a link names its stored content; of several versions, the first, as
  // the checkout writes it.
  if (f.content.versions.empty()) {
    c.kind = Kind::Remove;
    return c;
  }
  c.blob = f.content.versions.front();
  return c;
}

Result<void> write_files(Repo& repo, const Hash& wc_hash, const std::string& op_name) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  auto wc = repo.store.load_change(wc_hash);
  if (!wc) return std::unexpected(Error::from_store(std::move(wc.error())));
  VEK_TRY(auto base, repo::load_state(repo, wc->deps, {.history_only = false}));
  State with = base.clone();
  if (!with.add_change_hashed(wc_hash, *wc))
    return fail_msg("the working-copy change #" + wc_hash.to_hex_prefix(12) + " does not apply to its base");
  const MaterializedState base_files = base.materialize();
  const MaterializedState wc_files = with.materialize();

  std::vector<repo::JournalCarry> carried;
  std::set<std::string, std::less<>> kept;
  {
    auto batch = repo.store.begin_batch();
    for (const std::string& path : differing_paths(base_files, wc_files)) {
      // A sparse workspace has only the files in its filter on disk.
      if (!repo.path_in_filter(path)) continue;
      VEK_TRY(auto c, carried_entry(repo, path, wc_files));
      if (c.kind == Kind::Keep) kept.insert(c.path);
      carried.push_back(std::move(c));
    }
    if (auto flushed = batch.finish(); !flushed) return std::unexpected(Error::from_store(std::move(flushed.error())));
  }

  {
    // The files still hold the old base and the edits the rewrite recorded: they are
    // discarded, as they are kept in the operation log.
    checkout::FinishingScope finishing(repo);
    checkout::JournalExtras extras{std::nullopt, carried, true, true};
    VEK_TRY(auto report, checkout::check_out_journaled(repo, wc->deps, true, op_name, kept, extras));
    (void)report;
  }
  VEK_TRY(auto put, carry::put_back(repo, carried));
  (void)put;

  // The checkout put a new, empty working-copy change on the base: the rewritten one, which
  // the files now hold, takes its place again, keeping its id and message.
  VEK_TRY(auto cur, repo.current_op());
  View view = cur.second.view;
  view.workspaces.insert_or_assign(repo.workspace_id, wc_hash);
  if (auto op = repo.record_op(cur.first, op_name, std::move(view)); !op) return std::unexpected(std::move(op.error()));
  // The manifest describes the base, not the change's paths written over it.
  repo.forget_manifest();
  VEK_CHECK(repo::remove_checkout_journal(repo));
  return {};
}

}  // namespace

std::vector<std::string> differing_paths(const MaterializedState& a, const MaterializedState& b) {
  std::vector<std::string> out;
  auto x = a.files.begin();
  auto y = b.files.begin();
  while (x != a.files.end() || y != b.files.end()) {
    if (y == b.files.end() || (x != a.files.end() && x->first < y->first)) {
      out.push_back(x->first);
      ++x;
    } else if (x == a.files.end() || y->first < x->first) {
      out.push_back(y->first);
      ++y;
    } else {
      const MaterializedFile& f = x->second;
      const MaterializedFile& g = y->second;
      const bool same = f.kind == g.kind && f.mode == g.mode && f.content == g.content;
      if (!same) out.push_back(x->first);
      ++x;
      ++y;
    }
  }
  return out;
}

Result<void> write_working_copy(Repo& repo, const Hash& working_copy, std::string_view description) {
  const std::string op_name = std::string(description) + std::string(repo::kWorkingCopySuffix);
  auto written = write_files(repo, working_copy, op_name);
  if (written) return {};
  std::string message = "the rewrite is recorded, but the working copy's files could not be brought to it (" +
                        written.error().to_string() + "); ";
  auto journal = repo::read_checkout_journal(repo);
  if (journal && *journal)
    message += "run vek checkout --finish to complete them, or vek undo to go back to before the rewrite";
  else
    message += "they still hold the old base: run vek undo to go back to before the rewrite before anything else";
  return fail_msg(std::move(message));
}

}  // namespace vek::rewrite
