// The rewritten working copy as files: the checkout writes its base with the change's paths
// named in its journal, so that a checkout killed part-way is finished, those paths included,
// by `vek checkout --finish`; then the paths are put back and the workspace named again.
#include "core/ops/rewrite/working_files.hpp"

#include <set>

#include "core/error/try.hpp"
#include "core/ops/checkout/check_out.hpp"
#include "core/ops/rewrite/record.hpp"
#include "core/ops/switch/switch.hpp"
#include "core/repo/checkout_journal.hpp"
#include "core/repo/load.hpp"
#include "core/ops/snapshot/snapshot.hpp"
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

// The checkout onto the rewritten working copy's base, its own paths carried, while the
// workspace still names the change the files hold: the checkout judges them against that
// change's base, so an untracked or ignored file in the way is refused as by any checkout.
Result<void> check_out_carrying(Repo& repo, const Hash& wc_hash, const std::string& op_name) {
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
  // The edits the files hold are in the working-copy change the snapshot recorded, and carried.
  checkout::JournalExtras extras{std::nullopt, carried, true, true};
  VEK_TRY(auto report, checkout::check_out_journaled(repo, wc->deps, true, op_name, kept, extras));
  (void)report;
  VEK_TRY(auto put, carry::put_back(repo, carried));
  (void)put;
  return {};
}

// The planned view on top of whatever the checkout recorded: the bookmark rewritten and the
// workspace on the rewritten change, which keeps its id and message. The manifest is
// forgotten: it describes the base, not the change's paths put back over it.
Result<void> record_planned(Repo& repo, const Hash& from_op, View view, std::string_view description) {
  VEK_TRY(auto cur, repo.current_op());
  if (cur.first == from_op) return record_view(repo, from_op, std::move(view), description);
  return record_view(repo, cur.first, std::move(view),
                     std::string(description) + std::string(repo::kWorkingCopySuffix));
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

Result<RewriteDone> rewrite_with_files(Repo& repo, const Hash& target, const std::optional<Change>& replacement,
                                       const RewriteMap& map, std::string_view description) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  // The user's edits go into the working-copy change first: the rewrite carries them onto
  // the new base with it, and the files written afterwards hold them again.
  VEK_TRY(auto snap, snapshot::snapshot_for(repo, description));
  (void)snap;
  VEK_TRY(auto cur, repo.current_op());
  const auto& [op_id, op] = cur;
  VEK_TRY(auto planned, rewrite_in_view(repo, op.view, target, replacement, map));
  if (!planned.working_copy_moved) {
    VEK_CHECK(record_view(repo, op_id, std::move(planned.view), description));
    return std::move(planned.done);
  }
  const Hash wc_hash = planned.view.workspaces.at(repo.workspace_id);
  auto written = check_out_carrying(repo, wc_hash, std::string(description));
  VEK_TRY(auto journal, repo::read_checkout_journal(repo));
  if (!written && !journal) {
    // Refused before a file changed: nothing of the rewrite is recorded.
    return fail_msg(written.error().to_string() + "; nothing was rewritten");
  }
  // Files changed: the rewrite is recorded, so that finishing the checkout completes it.
  VEK_CHECK(record_planned(repo, op_id, std::move(planned.view), description));
  if (!written)
    return fail_msg("the rewrite is recorded, but writing the working copy's files failed (" +
                    written.error().to_string() + "); run vek checkout --finish to complete them");
  VEK_CHECK(repo::remove_checkout_journal(repo));
  return std::move(planned.done);
}

}  // namespace vek::rewrite
