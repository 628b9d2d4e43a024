// Bookmarks: creating one, pointing it at other heads, deleting it, and the file that
// remembers a workspace's current bookmark.
#include <optional>
#include <set>
#include <unordered_set>

#include "core/portable/bookmark_name.hpp"
#include "core/fs/files.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/error/try.hpp"
#include "core/repo/state_cache.hpp"
#include "core/util/text.hpp"
#include "core/state/state.hpp"
#include "core/store/atomic.hpp"
#include "core/util/quote.hpp"

namespace vek {

namespace stdfs = std::filesystem;

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// The heads among `changes` from their dependencies alone: the workspace's cached state file
// holds those of the changes it has (under its checksum), the store those of the few above it.
// None when there is no such file, a change cannot be read (a shallow history, a missing
// change) or many lie outside the file (a line of history far from the working copy's, which a
// checkpoint serves better): the state's load then gives the answer or the error.
std::optional<std::vector<Hash>> heads_from_records(Repo& repo, const std::vector<Hash>& changes) {
  constexpr std::size_t kMostReadFromStore = 256;
  auto file = repo::checked_cache_file(repo);
  const flat::ChangeTable* table = file ? file->change_table() : nullptr;
  if (!table) return std::nullopt;
  std::vector<Hash> stack;
  std::size_t read_from_store = 0;
  auto push_deps = [&](const Hash& h) {
    if (const std::size_t i = table->find(h); i < table->size()) {
      table->append_deps_at(i, stack);
      return true;
    }
    if (++read_from_store > kMostReadFromStore) return false;
    auto header = repo.store.get_change_header(h);
    if (!header) return false;
    stack.insert(stack.end(), header->deps.begin(), header->deps.end());
    return true;
  };
  const std::vector<Hash> wanted = hash::sorted_unique(changes);
  for (const Hash& h : wanted)
    if (!push_deps(h)) return std::nullopt;
  std::unordered_set<Hash> below;  // reached through a dependency of one of them
  while (!stack.empty()) {
    const Hash h = stack.back();
    stack.pop_back();
    if (below.insert(h).second && !push_deps(h)) return std::nullopt;
  }
  std::vector<Hash> heads;
  for (const Hash& h : wanted)
    if (!below.contains(h)) heads.push_back(h);
  return heads;
}

}  // namespace

Result<std::vector<Hash>> Repo::reduce_to_heads(const std::vector<Hash>& changes) {
  if (auto heads = heads_from_records(*this, changes)) return std::move(*heads);
  // Only the ancestry counts: the workspace's cached state, grown by the few changes it lacks
  // (a merge adds the other side's), is far cheaper to read than a checkpoint.
  repo::LoadOptions options;
  options.cache = repo::CacheUse::Read;
  auto state = repo::load_state(*this, changes, options);
  if (!state) return std::unexpected(std::move(state.error()));
  return state->heads_of(changes);  // sorted and unique
}

Result<std::vector<Hash>> Repo::create_bookmark(std::string_view name, std::optional<std::vector<Hash>> heads) {
  if (!portable::is_valid_bookmark_name(name)) return fail_msg(shown_name(name) + " is not a valid bookmark name");
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  if (cur->second.view.bookmarks.contains(std::string(name)))
    return fail_msg("bookmark " + std::string(name) + " already exists");
  if (!heads) {
    auto wc = working_copy_change();
    if (!wc) return std::unexpected(std::move(wc.error()));
    heads = wc->second.deps;
  }
  auto reduced = reduce_to_heads(*heads);
  if (!reduced) return reduced;
  auto state_hash = store.put_state(*reduced);
  if (!state_hash) return store_err(std::move(state_hash.error()));
  View view = cur->second.view;
  view.bookmarks[std::string(name)] = *state_hash;
  if (auto rec = record_op(cur->first, "vek bookmark create " + std::string(name), std::move(view)); !rec)
    return std::unexpected(std::move(rec.error()));
  return reduced;
}

Result<std::vector<Hash>> Repo::set_bookmark(std::string_view name, const std::vector<Hash>& heads) {
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  if (!cur->second.view.bookmarks.contains(std::string(name)))
    return fail_msg("no bookmark " + shown_name(name) + "; create it with `vek bookmark create`");
  // An empty list would leave the bookmark naming nothing, which no caller means.
  if (heads.empty())
    return fail_msg("bookmark " + shown_name(name) + " must name at least one change; delete it with `vek bookmark delete`");
  auto reduced = reduce_to_heads(heads);
  if (!reduced) return reduced;
  auto state_hash = store.put_state(*reduced);
  if (!state_hash) return store_err(std::move(state_hash.error()));
  View view = cur->second.view;
  view.bookmarks[std::string(name)] = *state_hash;
  if (auto rec = record_op(cur->first, "vek bookmark set " + std::string(name), std::move(view)); !rec)
    return std::unexpected(std::move(rec.error()));
  if (name == config.bookmark) forget_manifest();
  return reduced;
}

Result<void> Repo::delete_bookmark(std::string_view name) {
  if (name == config.bookmark)
    return fail_msg(shown_name(name) + " is this workspace's current bookmark; switch to another first");
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  // Another workspace's current bookmark: its bookmark file, or the configured default when it
  // has none (it works on that bookmark all the same).
  auto configured = Config::load(user_config_path, repo_dir / "config");
  if (!configured) return std::unexpected(std::move(configured.error()));
  std::set<WorkspaceId> ids;
  for (const auto& [id, _] : cur->second.view.workspaces) ids.insert(id);
  if (auto entries = fs_->list_dir(repo_dir / "workspaces")) {
    for (const auto& e : *entries) {
      auto id = WorkspaceId::from_hex(stdfs::path(e.name).filename().string());
      if (id && repo::is_regular_file(workspace_dir(repo_dir, *id) / "path")) ids.insert(*id);
    }
  }
  for (const WorkspaceId& id : ids) {
    if (id == workspace_id) continue;
    const stdfs::path dir = workspace_dir(repo_dir, id);
    std::string current = configured->bookmark;
    if (auto text = repo::read_file(dir / "bookmark")) {
      std::string_view own = repo::trim(*text);
      if (!own.empty()) current = std::string(own);
    }
    if (current != name) continue;
    std::string where = "(unknown)";
    if (auto path = repo::read_file(dir / "path")) where = std::string(repo::trim(*path));
    return fail_msg(shown_name(name) + " is the current bookmark of workspace " + id.to_hex().substr(0, 8) + " at " + where);
  }
  View view = cur->second.view;
  if (view.bookmarks.erase(std::string(name)) == 0) return fail_msg("no bookmark " + shown_name(name));
  if (auto rec = record_op(cur->first, "vek bookmark delete " + std::string(name), std::move(view)); !rec)
    return std::unexpected(std::move(rec.error()));
  return {};
}

Result<void> Repo::write_workspace_bookmark(const stdfs::path& repo_dir, const WorkspaceId& id, std::string_view name,
                                            fs::FileSystem& fs) {
  VEK_TRY(auto staged, stage_workspace_bookmark(repo_dir, id, name, fs));
  if (auto placed = staged.place(); !placed) return std::unexpected(Error::from_io(std::move(placed.error())));
  return {};
}

Result<store::StagedFile> Repo::stage_workspace_bookmark(const stdfs::path& repo_dir, const WorkspaceId& id,
                                                         std::string_view name, fs::FileSystem& fs) {
  const stdfs::path dir = workspace_dir(repo_dir, id);
  if (auto made = fs.create_dirs(dir, store::kDirMode); !made) return std::unexpected(Error::from_io(std::move(made.error())));
  auto staged = store::stage_atomic(dir / "bookmark", name, store::kFileMode, fs);
  if (!staged) return std::unexpected(Error::from_io(std::move(staged.error())));
  return std::move(*staged);
}

stdfs::path Repo::workspace_bookmark_path() const { return workspace_dir(repo_dir, workspace_id) / "bookmark"; }

}  // namespace vek
