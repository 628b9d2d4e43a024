// `vek submodule remove`: the declaration dropped and a marker left, so that the next commit
// drops the subrepo's node while its directory stays on disk.
#include "core/ops/submodule/path_check.hpp"
#include "core/ops/submodule/submodule.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek::submodule {

namespace {

// The marker's file name: the path with every "/" written "%2F".
std::string marker_name(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/') out += "%2F";
    else out += c;
  }
  return out;
}

}  // namespace

Result<void> remove_subrepo(Repo& repo, std::string_view path_in) {
  const std::string path(trim_slashes(path_in));
  // The path names the marker file: "." or ".." would name a directory instead.
  if (auto ok = check_subrepo_path(path); !ok) return std::unexpected(std::move(ok.error()));
  SubrepoDeclarations declared = subrepo::read_vekmodules(repo.root);
  if (declared.erase(path) == 0) {
    auto listed = subrepo_statuses(repo);
    if (!listed) return std::unexpected(std::move(listed.error()));
    bool found = false;
    for (const SubrepoInfo& info : *listed) found = found || info.path == path;
    if (!found) return fail_msg(path + " is not a subrepo");
  }
  if (auto w = subrepo::write_vekmodules(repo, declared); !w) return std::unexpected(std::move(w.error()));
  const std::filesystem::path markers = repo.repo_dir / "subrepos-removed";
  if (auto made = repo.file_system().create_dirs(markers, store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  if (auto w = store::write_atomic(markers / marker_name(path), std::string_view(), store::kFileMode,
                                   repo.file_system());
      !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

}  // namespace vek::submodule
