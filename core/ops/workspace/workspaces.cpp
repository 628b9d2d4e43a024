// Workspaces: further working copies of one repository, each a directory with a pointer file
// `.vek`, its own working-copy change in the view and its own files under `workspaces/<id>/`.
#include "core/ops/workspace/workspaces.hpp"

#include <unistd.h>

#include <optional>
#include <set>

#include "core/ops/checkout/check_out.hpp"
#include "core/objects/fields.hpp"
#include "core/fs/files.hpp"
#include "core/repo/pointer_file.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/store/staged_file.hpp"
#include "core/util/alongside.hpp"
#include "core/worktree/manifest_stage.hpp"
#include "core/util/text.hpp"
#include "core/util/hex.hpp"
#include "core/util/utf8.hpp"

namespace vek {

namespace stdfs = std::filesystem;

namespace {

std::optional<WorkspaceId> id_from_name(std::string_view name) {
  if (name.size() != 32) return std::nullopt;
  auto bytes = hex::decode(name);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  WorkspaceId id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

std::unexpected<Error> io_at(std::string_view what, const stdfs::path& path, const IoError& e) {
  return std::unexpected(Error::from_io(fs::with_context(e, std::string(what) + " " + path.string())));
}

// `inner` equals `outer` or lies below it, compared by whole components.
bool within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last component of a path ending in "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> workspace::workspace_path(const Repo& repo, const WorkspaceId& id) {
  auto text = repo::read_file(Repo::workspace_dir(repo.repo_dir, id) / "path");
  if (!text) return std::nullopt;
  return std::string(repo::trim(*text));
}

Result<std::vector<WorkspaceInfo>> workspace::list_workspaces(Repo& repo) {
  auto cur = repo.current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  const View& view = cur->second.view;
  std::set<WorkspaceId> ids;
  for (const auto& [id, change] : view.workspaces) ids.insert(id);
  if (auto entries = repo.file_system().list_dir(repo.repo_dir / "workspaces")) {
    for (const auto& e : *entries) {
      auto id = id_from_name(e.name);
      if (!id) continue;
      std::error_code ec;
      if (stdfs::exists(repo.repo_dir / "workspaces" / e.name / "path", ec)) ids.insert(*id);
    }
  }
  std::vector<WorkspaceInfo> out;
  for (const WorkspaceId& id : ids) {
    WorkspaceInfo info;
    info.id = id;
    info.current = id == repo.workspace_id;
    if (info.current) info.path = utf8::lossy(repo.root.string());
    else info.path = workspace_path(repo, id).value_or(std::string(kUnknownWorkspacePath));
    if (auto it = view.workspaces.find(id); it != view.workspaces.end()) info.change = it->second;
    out.push_back(std::move(info));
  }
  return out;
}

Result<void> workspace::forget_workspace(Repo& repo, const WorkspaceId& id) {
  if (id == repo.workspace_id) return fail_msg("cannot forget the workspace you are in");
  auto cur = repo.current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  View view = cur->second.view;
  const bool named = view.workspaces.erase(id) > 0;
  const std::string short_id = id.to_hex().substr(0, 8);
  if (!named && !workspace_path(repo, id)) return fail_msg("no workspace " + short_id);
  if (auto rec = repo.record_op(cur->first, "vek workspace forget " + short_id, std::move(view)); !rec)
    return std::unexpected(std::move(rec.error()));
  std::error_code ec;
  stdfs::remove_all(Repo::workspace_dir(repo.repo_dir, id), ec);  // what is left only costs disk space
  return {};
}

Result<Repo> workspace::add_workspace(Repo& repo, const stdfs::path& target,
                                      const std::optional<std::vector<Hash>>& heads) {
  if (repo.bare) return fail_msg("this is a bare repository: it has no working copy");
  // The pointer file is read line by line: a line break in the path would make it name
  // another directory, or none.
  if (repo.repo_dir.native().find_first_of("\r\n") != std::string::npos)
    return fail_msg("the repository path " + utf8::lossy(repo.repo_dir.string()) +
                    " holds a line break and cannot be named in a workspace file");
  // 1. An existing target must be an empty directory.
  std::error_code ec;
  if (stdfs::exists(target, ec)) {
    auto entries = repo.file_system().list_dir(target);
    if (!entries) return io_at("list", target, entries.error());
    if (!entries->empty()) return fail_msg(target.string() + " exists and is not empty");
  }
  // 2, 3.
  if (auto made = repo.file_system().create_dirs(target, store::kDirMode); !made)
    return io_at("create", target, made.error());
  const stdfs::path canon = stdfs::canonical(target, ec);
  if (ec) return std::unexpected(repo::io_error("resolve", target, ec.value()));
  // 4. Nested working copies would scan each other's files.
  stdfs::path own_root = stdfs::weakly_canonical(repo.root, ec);
  if (ec) own_root = repo.root;
  if (within(canon, own_root) || within(own_root, canon))
    return fail_msg("a workspace cannot be inside another workspace of the same repository");
  // 5.
  std::vector<Hash> deps;
  if (heads) {
    deps = *heads;
  } else {
    VEK_TRY(deps, repo.current_bookmark_state());
  }
  // 6, 7.
  const WorkspaceId id = WorkspaceId::random();
  const Change wc = repo::new_working_copy_change(repo.config, deps, "");
  fs::FileSystem& files = repo.file_system();
  // 9, 10, 13 ahead: the new workspace's own files are written and synced under temporary
  // names while the operation is recorded, and put in place once it is. None of them names
  // anything the operation makes, and nothing reads them before the pointer file exists.
  // 13. The directory holds nothing but the pointer file. A manifest that says so lets the
  // checkout skip its snapshot, which would render the whole base only to record every file
  // as deleted; so discarding loses nothing either.
  const stdfs::path ws_dir = Repo::workspace_dir(repo.repo_dir, id);
  std::vector<store::StagedFile> own_files;
  std::optional<Error> unstaged;
  auto stage_own_files = [&] {
    auto fail = [&](Error e) {
      unstaged = std::move(e);
      own_files.clear();
    };
    auto path_file = Repo::stage_workspace_path(repo.repo_dir, id, canon, files);
    if (!path_file) return fail(std::move(path_file.error()));
    own_files.push_back(std::move(*path_file));
    auto bookmark_file = Repo::stage_workspace_bookmark(repo.repo_dir, id, repo.config.bookmark, files);
    if (!bookmark_file) return fail(std::move(bookmark_file.error()));
    own_files.push_back(std::move(*bookmark_file));
    std::optional<ManifestCacheCell> no_cache;
    auto manifest = manifest::stage_scan(ManifestFile{files, ws_dir, no_cache}, canon, false, false, ScanMap{}, {});
    if (!manifest) return fail(std::move(manifest.error()));
    if (*manifest) own_files.push_back(std::move(**manifest));
  };
  Result<Hash> recorded = fail_msg("not recorded");
  {
    // The working-copy change waits in a batch for the operation naming it: the two are
    // written and synced side by side, both before the head moves.
    auto batch = repo.store.begin_batch();
    util::alongside(
        [&] {
          recorded = [&]() -> Result<Hash> {
            auto wc_hash = repo.store.put_change(wc);
            if (!wc_hash) return std::unexpected(Error::from_store(std::move(wc_hash.error())));
            // 8.
            VEK_TRY(auto cur, repo.current_op());
            View view = std::move(cur.second.view);
            view.workspaces[id] = *wc_hash;
            return repo.record_op(cur.first, "vek workspace add " + utf8::lossy(canon.string()), std::move(view));
          }();
        },
        stage_own_files);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (auto flushed = batch.finish(); !flushed) return std::unexpected(Error::from_store(std::move(flushed.error())));
  }
  // 9-11. The pointer file names the recorded workspace, so it is written only now, and put
  // in place last: a pointer file found names a workspace whose own files are all there. It is
  // written and synced while they are placed.
  if (unstaged) return std::unexpected(std::move(*unstaged));
  std::optional<IoError> unplaced;
  const stdfs::path pointer = canon / ".vek";
  fs::IoResult<store::StagedFile> staged_pointer = fs::io_fail(IoError{});
  util::alongside(
      [&] {
        staged_pointer = store::stage_atomic(pointer, std::string_view(workspace::format_pointer_file(repo.repo_dir, id)),
                                             store::kFileMode, files);
      },
      [&] {
        for (auto& f : own_files) {
          if (auto placed = f.place(); !placed) {
            unplaced = std::move(placed.error());
            break;
          }
        }
      });
  if (unplaced) return std::unexpected(Error::from_io(std::move(*unplaced)));
  if (!staged_pointer) return io_at("write", pointer, staged_pointer.error());
  if (auto placed = staged_pointer->place(); !placed) return io_at("write", pointer, placed.error());
  // 12. The new workspace reads the same per-user files as this one.
  VEK_TRY(Repo added, Repo::open(canon, repo.file_system(), repo.options()));
  stdfs::path user_dir = repo.user_config_path.parent_path();
  if (user_dir.empty()) user_dir = repo.user_config_path;
  added = std::move(added).with_user_dir(user_dir);
  // The new workspace starts from this one's cached state: its state loads without replaying
  // history, and with the same graph keys as this one's manifest records. Only a cache: a
  // copy that fails costs the new workspace a longer load, nothing else.
  // The cache file is only ever replaced by a rename, never written in place: both workspaces
  // may name the same file until either replaces its own. A link spares reading and writing it.
  const bool dir_made = files.create_dirs(added.state_index_path().parent_path(), store::kDirMode).has_value();
  const bool linked = dir_made && files.link(repo.state_index_path(), added.state_index_path()).has_value();
  if (auto cached = linked ? std::nullopt : std::optional(files.read_file(repo.state_index_path()));
      cached && *cached && dir_made) {
    const std::string_view bytes(reinterpret_cast<const char*>((*cached)->data()), (*cached)->size());
    (void)store::replace_unsynced_pieces(added.state_index_path(), std::span(&bytes, 1), store::kFileMode, files);
  }
  // This workspace's files give the new one every text they hold as the target has it, so
  // only the files that differ are rendered from history. Without a readable manifest, all are.
  std::optional<checkout::ContentDonor> donor;
  if (auto own = repo.read_manifest(); own && *own) donor.emplace(checkout::ContentDonor{repo.root, std::move(**own)});
  checkout::JournalExtras extras;
  extras.donor = donor ? &*donor : nullptr;
  VEK_CHECK(checkout::check_out_journaled(added, deps, true, "vek workspace add (checkout)", {}, extras));
  return added;
}

}  // namespace vek
