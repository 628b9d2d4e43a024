// Workspaces: further working copies of one repository, each a directory with a pointer file
// `.vek`, its own working-copy change in the view and its own files under `workspaces/<id>/`.
#include "core/ops/workspace/workspaces.hpp"

#include <set>

#include "core/ops/checkout/check_out.hpp"
#include "core/objects/fields.hpp"
#include "core/fs/files.hpp"
#include "core/repo/pointer_file.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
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

std::optional<std::string> Repo::workspace_path(const WorkspaceId& id) const {
  auto text = repo::read_file(workspace_dir(repo_dir, id) / "path");
  if (!text) return std::nullopt;
  return std::string(repo::trim(*text));
}

Result<std::vector<WorkspaceInfo>> Repo::list_workspaces() {
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  const View& view = cur->second.view;
  std::set<WorkspaceId> ids;
  for (const auto& [id, change] : view.workspaces) ids.insert(id);
  if (auto entries = fs_->list_dir(repo_dir / "workspaces")) {
    for (const auto& e : *entries) {
      auto id = id_from_name(e.name);
      if (!id) continue;
      std::error_code ec;
      if (stdfs::exists(repo_dir / "workspaces" / e.name / "path", ec)) ids.insert(*id);
    }
  }
  std::vector<WorkspaceInfo> out;
  for (const WorkspaceId& id : ids) {
    WorkspaceInfo info;
    info.id = id;
    info.current = id == workspace_id;
    if (info.current) info.path = utf8::lossy(root.string());
    else info.path = workspace_path(id).value_or(std::string(kUnknownWorkspacePath));
    if (auto it = view.workspaces.find(id); it != view.workspaces.end()) info.change = it->second;
    out.push_back(std::move(info));
  }
  return out;
}

Result<void> Repo::forget_workspace(const WorkspaceId& id) {
  if (id == workspace_id) return fail_msg("cannot forget the workspace you are in");
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  View view = cur->second.view;
  const bool named = view.workspaces.erase(id) > 0;
  const std::string short_id = id.to_hex().substr(0, 8);
  if (!named && !workspace_path(id)) return fail_msg("no workspace " + short_id);
  if (auto rec = record_op(cur->first, "vek workspace forget " + short_id, std::move(view)); !rec)
    return std::unexpected(std::move(rec.error()));
  std::error_code ec;
  stdfs::remove_all(workspace_dir(repo_dir, id), ec);  // what is left only costs disk space
  return {};
}

Result<Repo> Repo::add_workspace(const stdfs::path& target, const std::optional<std::vector<Hash>>& heads) {
  if (bare) return fail_msg("this is a bare repository: it has no working copy");
  // The pointer file is read line by line: a line break in the path would make it name
  // another directory, or none.
  if (repo_dir.native().find_first_of("\r\n") != std::string::npos)
    return fail_msg("the repository path " + utf8::lossy(repo_dir.string()) +
                    " holds a line break and cannot be named in a workspace file");
  // 1. An existing target must be an empty directory.
  std::error_code ec;
  if (stdfs::exists(target, ec)) {
    auto entries = fs_->list_dir(target);
    if (!entries) return io_at("list", target, entries.error());
    if (!entries->empty()) return fail_msg(target.string() + " exists and is not empty");
  }
  // 2, 3.
  if (auto made = fs_->create_dirs(target, store::kDirMode); !made) return io_at("create", target, made.error());
  const stdfs::path canon = stdfs::canonical(target, ec);
  if (ec) return std::unexpected(repo::io_error("resolve", target, ec.value()));
  // 4. Nested working copies would scan each other's files.
  stdfs::path own_root = stdfs::weakly_canonical(root, ec);
  if (ec) own_root = root;
  if (within(canon, own_root) || within(own_root, canon))
    return fail_msg("a workspace cannot be inside another workspace of the same repository");
  // 5.
  std::vector<Hash> deps;
  if (heads) {
    deps = *heads;
  } else {
    VEK_TRY(deps, current_bookmark_state());
  }
  // 6, 7.
  const WorkspaceId id = WorkspaceId::random();
  const Change wc = repo::new_working_copy_change(config, deps, "");
  auto wc_hash = store.put_change(wc);
  if (!wc_hash) return std::unexpected(Error::from_store(std::move(wc_hash.error())));
  // 8.
  VEK_TRY(auto cur, current_op());
  View view = std::move(cur.second.view);
  view.workspaces[id] = *wc_hash;
  VEK_CHECK(record_op(cur.first, "vek workspace add " + utf8::lossy(canon.string()), std::move(view)));
  // 9-11.
  VEK_CHECK(write_workspace_path(repo_dir, id, canon, *fs_));
  VEK_CHECK(write_workspace_bookmark(repo_dir, id, config.bookmark, *fs_));
  const stdfs::path pointer = canon / ".vek";
  if (auto w = store::write_atomic(pointer, std::string_view(workspace::format_pointer_file(repo_dir, id)),
                                   store::kFileMode, *fs_);
      !w)
    return io_at("write", pointer, w.error());
  // 12. The new workspace reads the same per-user files as this one.
  VEK_TRY(Repo added, Repo::open(canon, *fs_));
  stdfs::path user_dir = user_config_path.parent_path();
  if (user_dir.empty()) user_dir = user_config_path;
  added = std::move(added).with_user_dir(user_dir);
  // 13. The directory holds nothing but the pointer file. A manifest that says so lets the
  // checkout skip its snapshot, which would render the whole base only to record every file
  // as deleted; so discarding loses nothing either.
  VEK_CHECK(added.write_manifest(false, false, ScanMap{}, {}));
  VEK_CHECK(added.check_out(deps, true, "vek workspace add (checkout)"));
  return added;
}

}  // namespace vek
