// Abandon and describe: a change dropped, or given a new message, anywhere in the history.
#include <algorithm>

#include "core/error/try.hpp"
#include "core/objects/clock.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/ops/rewrite/edits.hpp"
#include "core/ops/rewrite/record.hpp"
#include "core/repo/repo.hpp"

namespace vek::rewrite {

// Both ways of dropping a change pass std::nullopt where describe passes its new version.
Result<std::vector<std::string>> abandon(Repo& repo, const Hash& change) {
  auto record = repo.store.load_change(change);
  if (!record) return std::unexpected(Error::from_store(std::move(record.error())));
  if (record->kind == ChangeKind::WorkingCopy) return fail_msg(std::string(kThatIsTheWorkingCopy));
  VEK_TRY(auto heads, repo.current_bookmark_state());
  const std::string description = "vek abandon " + record->change_id.to_hex_prefix(8);
  // Only heads of the current bookmark state take this path; a change that is not among them goes
  // through rewrite, whose notes are handed back.
  if (std::find(heads.begin(), heads.end(), change) != heads.end()) {
    VEK_TRY(auto dropped, replace_head(repo, change, std::nullopt, description));
    (void)dropped;
    return std::vector<std::string>{};
  }
  VEK_TRY(auto done, rewrite(repo, change, std::nullopt, RewriteMap{}, description));
  return std::move(done.notes);
}

// Blank messages are refused before the store is read, and a working-copy change before anything
// is recorded.
Result<Hash> describe(Repo& repo, const Hash& change, std::string_view message) {
  if (commit::is_blank(message)) return fail_msg(std::string(kMessageRequired));
  auto record = repo.store.load_change(change);
  if (!record) return std::unexpected(Error::from_store(std::move(record.error())));
  if (record->kind == ChangeKind::WorkingCopy) return fail_msg(std::string(kThatIsTheWorkingCopy));
  std::string stored = commit::stored_message(message);
  // Compares the form that would be stored, so typing the old message with extra trailing white
  // space also returns the same hash.
  if (stored == record->message) return change;
  const RewriteMap map = RewriteMap::identity(*record);
  // Copying the whole record keeps the change id, author, dependencies and edits; the identity map
  // goes with it because those edits are not altered.
  Change next = *record;
  next.message = std::move(stored);
  next.hlc = Hlc{objects::now_ms(), 0};
  next.version = 3;
  // The message as typed, untrimmed: the operation repeats the command.
  const std::string description = "vek describe " + record->change_id.to_hex_prefix(8) + " -m " + std::string(message);
  VEK_TRY(auto done, rewrite(repo, change, next, map, description));
  // The replacement is there to read because a new version was passed to rewrite.
  return *done.replacement;
}

}  // namespace vek::rewrite
