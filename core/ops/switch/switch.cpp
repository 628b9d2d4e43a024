// Switching a workspace to another bookmark: check its state out (refusing or discarding
// uncommitted edits, or carrying them along), then remember the bookmark in the workspace's
// bookmark file and in the open repository.
#include "core/ops/switch/switch.hpp"

#include <set>

#include "core/objects/fields.hpp"
#include "core/repo/checkout_journal.hpp"
#include "core/repo/remote_bookmarks.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/util/quote.hpp"

namespace vek {

namespace {

// The heads the named bookmark holds in the current view.
Result<std::vector<Hash>> bookmark_heads(Repo& repo, std::string_view name) {
  auto cur = repo.current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  const auto& bookmarks = cur->second.view.bookmarks;
  auto it = bookmarks.find(std::string(name));
  if (it == bookmarks.end()) {
    // One a remote has is taken up first, then switched to.
    if (auto remote = repo::remote_with_bookmark(cur->second.view, name))
      return fail_msg("no bookmark " + shown_name(name) + "; " + shown_name(*remote) + "/" + shown_name(name) +
                      " exists: " + repo::take_up_words(*remote, name) + ", then switch to it");
    return fail_msg("no bookmark " + shown_name(name));
  }
  auto heads = repo.store.get_state(it->second);
  if (!heads) return std::unexpected(Error::from_store(std::move(heads.error())));
  return std::move(*heads);
}

using switching::adopt_bookmark;

}  // namespace

Result<CheckoutReport> switching::switch_bookmark(Repo& repo, std::string_view name, bool discard) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  VEK_TRY(auto heads, bookmark_heads(repo, name));
  // The journal stays until the workspace is on the bookmark: one killed in between is
  // finished onto the bookmark.
  checkout::JournalExtras extras{std::string(name), {}, true};
  VEK_TRY(auto report, checkout::check_out_journaled(repo, heads, discard, "vek bookmark switch " + std::string(name),
                                                     {}, extras));
  VEK_CHECK(adopt_bookmark(repo, name));
  VEK_CHECK(repo::remove_checkout_journal(repo));
  return report;
}

Result<CarryOutcome> switching::switch_bookmark_carrying(Repo& repo, std::string_view name) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  VEK_TRY(auto heads, bookmark_heads(repo, name));
  const std::string op_name = "vek bookmark switch " + std::string(name) + " --carry";
  // merge_carry records the carried edits as its last step: nothing is left to record.
  return merge_carry(repo, heads, name, op_name, std::string(name));
}

Result<CarryOutcome> switching::finish_checkout(Repo& repo) {
  VEK_TRY(auto journal, repo::read_checkout_journal(repo));
  if (!journal) return fail_msg("no checkout was interrupted in this workspace");
  checkout::FinishingScope finishing(repo);
  VEK_TRY(auto lock, repo.lock_working_copy());
  std::set<std::string, std::less<>> kept;
  for (const auto& c : journal->carried)
    if (c.kind == repo::JournalCarry::Kind::Keep) kept.insert(c.path);
  checkout::JournalExtras extras{journal->bookmark, journal->carried, true};
  VEK_TRY(auto report, checkout::check_out_journaled(repo, journal->heads, true, journal->description, kept, extras));
  CarryOutcome out;
  out.report = std::move(report);
  if (!journal->carried.empty()) {
    VEK_TRY(auto carried, carry::put_back(repo, journal->carried));
    out.carried = std::move(carried);
    repo.forget_manifest();
    VEK_TRY(auto snap, snapshot::snapshot_for(repo, journal->description));
    (void)snap;
  }
  if (journal->bookmark) VEK_CHECK(adopt_bookmark(repo, *journal->bookmark));
  VEK_CHECK(repo::remove_checkout_journal(repo));
  return out;
}

Result<void> switching::adopt_bookmark(Repo& repo, std::string_view name) {
  VEK_CHECK(Repo::write_workspace_bookmark(repo.repo_dir, repo.workspace_id, name, repo.file_system()));
  repo.config.bookmark = std::string(name);
  return {};
}

}  // namespace vek
