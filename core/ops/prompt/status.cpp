// The prompt's status: cheap, and it changes nothing: no lock, no snapshot, no operation.
#include "core/objects/fields.hpp"
#include "core/ops/prompt/prompt.hpp"
#include "core/repo/repo.hpp"
#include "core/worktree/dirty.hpp"

namespace vek {

Result<PromptStatus> prompt::remote_bookmark_status(Repo& repo) {
  PromptStatus s;
  VEK_TRY(auto current, repo.current_op());
  const View& view = current.second.view;
  s.bookmark = repo.config.bookmark;

  std::vector<Hash> local;
  if (auto it = view.bookmarks.find(s.bookmark); it != view.bookmarks.end()) {
    auto heads = repo.store.get_state(it->second);
    if (!heads) return std::unexpected(Error::from_store(std::move(heads.error())));
    local = std::move(*heads);
  }
  s.heads = local.size();

  if (auto it = view.workspaces.find(repo.workspace_id); it != view.workspaces.end()) {
    auto header = repo.store.get_change_header(it->second);
    if (!header) return std::unexpected(Error::from_store(std::move(header.error())));
    s.change = ids::to_hex(header->change_id.bytes).substr(0, 8);
  }

  VEK_TRY(auto manifest, repo.read_manifest());
  s.conflicted = manifest && manifest->conflicted;
  VEK_TRY(auto changed, dirty::working_copy_changed({repo.file_system(), repo.root, repo.config.filter_paths}, manifest));
  s.dirty = changed.value_or(false);

  auto remote = view.remotes.find("origin");
  if (remote == view.remotes.end()) return s;
  auto tracking = remote->second.find(s.bookmark);
  if (tracking == remote->second.end()) return s;
  auto theirs = repo.store.get_state(tracking->second);
  if (!theirs) return std::unexpected(Error::from_store(std::move(theirs.error())));
  // A failure to count only leaves the count out. Heads of origin this repository lacks would
  // count for nothing as `have`, so ahead is counted only when behind could be.
  if (auto behind = repo.missing_changes(*theirs, local)) {
    s.behind = behind->size();
    if (auto ahead = repo.missing_changes(local, *theirs)) s.ahead = ahead->size();
  }
  return s;
}

}  // namespace vek
