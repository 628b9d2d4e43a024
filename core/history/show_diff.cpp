// The edits of one change as text and as per-file records, against the state just before it;
// and the working copy's, against its base.
#include "core/repo/repo.hpp"
#include "core/snapshot/diff_records.hpp"
#include "core/snapshot/render_change.hpp"
#include "core/state/materialize.hpp"

namespace vek {

namespace {

// The change named, or without a name the working-copy change as last recorded.
Result<std::pair<Hash, Change>> change_or_working_copy(Repo& repo, const std::optional<Hash>& hash) {
  if (!hash) return repo.working_copy_change();
  auto c = repo.store.load_change(*hash);
  if (!c) return std::unexpected(Error::from_store(std::move(c.error())));
  return std::pair<Hash, Change>{*hash, std::move(*c)};
}

}  // namespace

Result<std::string> Repo::show(const Hash& hash) { return diff_text(hash); }

Result<std::string> Repo::diff_text(const std::optional<Hash>& hash) {
  auto change = change_or_working_copy(*this, hash);
  if (!change) return std::unexpected(std::move(change.error()));
  auto states = diff_states(change->second);
  if (!states) return std::unexpected(std::move(states.error()));
  return snapshot::file_changes(change->second, states->first, *states->second.entries);
}

Result<std::vector<snapshot::FileDiff>> Repo::diff(const std::optional<Hash>& hash) {
  auto change = change_or_working_copy(*this, hash);
  if (!change) return std::unexpected(std::move(change.error()));
  auto states = diff_states(change->second);
  if (!states) return std::unexpected(std::move(states.error()));
  return snapshot::render_diff(change->second, states->first, *states->second.entries);
}

}  // namespace vek
