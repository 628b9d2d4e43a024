// `vek submodule add`: a nested repository cloned into the working copy and declared in
// `.vekmodules`; the next commit pins it.
#include <sys/stat.h>

#include <cerrno>

#include "core/ops/checkout/write_files.hpp"
#include "core/ops/git/remote.hpp"
#include "core/ops/git/runner.hpp"
#include "core/ops/submodule/path_check.hpp"
#include "core/ops/submodule/submodule.hpp"
#include "core/ops/switch/switch.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/util/quote.hpp"

namespace vek::submodule {

namespace {

// The name is written into `.vekmodules` and handed to git or a bookmark switch: a line break
// would forge declarations, and git must read it as a branch.
Result<void> check_name(const std::string& name, bool git) {
  if (git) {
    if (!git::is_ref_name(name)) return fail_msg(debug_quote(name) + " is not a valid Git branch name");
    return {};
  }
  if (name.empty() || name.front() == '-' || has_control(name))
    return fail_msg(debug_quote(name) + " is not a valid bookmark name");
  return {};
}

// Only an absent directory or an empty one may receive the clone.
Result<void> check_target(Repo& repo, std::string_view path, const std::filesystem::path& dir) {
  auto st = repo.file_system().stat_nofollow(dir);
  if (!st) {
    if (st.error().not_found()) return {};
    return std::unexpected(Error::from_io(std::move(st.error())));
  }
  // A link would send the clone wherever it points.
  if (st->is_symlink) return fail_msg("refusing to write through symlink " + dir.string());
  auto listed = repo.file_system().list_dir(dir);
  if (!listed) return std::unexpected(Error::from_io(std::move(listed.error())));
  if (!listed->empty()) return fail_msg(std::string(path) + " exists and is not empty");
  return {};
}

// `dir` held nothing before the clone began: a failed clone's leftovers go, so that the add can
// simply be tried again.
void remove_leftovers(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

Result<SubrepoPin> add_subrepo(Repo& repo, std::string_view url, std::string_view path_in,
                               const std::optional<std::string>& name) {
  // Everything the user gave is checked before anything is created.
  if (auto ok = subrepo::check_url(url); !ok) return std::unexpected(std::move(ok.error()));
  const std::string path(trim_slashes(path_in));
  if (auto ok = check_subrepo_path(path_in); !ok) return std::unexpected(std::move(ok.error()));
  auto dir_or = checkout::safe_path(repo.root, path);
  if (!dir_or) return std::unexpected(std::move(dir_or.error()));
  const std::filesystem::path dir = std::move(*dir_or);
  if (auto ok = check_target(repo, path, dir); !ok) return std::unexpected(std::move(ok.error()));

  const sync::ConnectionSettings settings = sync::subrepo_remote_settings(repo, url);
  const std::optional<std::string> not_vek = probe_vek_remote(url, settings, repo.root);
  if (name)
    if (auto ok = check_name(*name, not_vek.has_value()); !ok) return std::unexpected(std::move(ok.error()));

  if (auto made = repo.file_system().create_dirs(dir.parent_path(), store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  if (!not_vek) {
    (void)repo.file_system().remove_dir(dir);
    auto cloned = sync::clone_subrepo(repo, url, dir);
    if (!cloned) {
      remove_leftovers(dir);
      return std::unexpected(std::move(cloned.error()));
    }
    if (name) {
      auto switched = switching::switch_bookmark(*cloned, *name, true);
      if (!switched) {
        remove_leftovers(dir);
        return std::unexpected(std::move(switched.error()));
      }
    }
  } else {
    (void)repo.file_system().remove_dir(dir);
    auto ran = subrepo::git_clone(subrepo::resolve_url(repo.root, url), dir, name, subrepo::UrlFrom::User);
    if (!ran) return fail_msg("running git: " + ran.error());
    if (!ran->ok) return fail_msg("git clone " + std::string(url) + " failed; as a Vekton repository: " + *not_vek);
  }

  SubrepoDeclarations declared = subrepo::read_vekmodules(repo.root);
  // `.vekmodules` is committed and shared: a password in the URL stays out of it.
  declared.insert_or_assign(path, SubrepoEntry{git::shown_url(url), name, not_vek.has_value()});
  if (auto w = subrepo::write_vekmodules(repo, declared); !w) return std::unexpected(std::move(w.error()));
  return subrepo::current_pin(dir, name);
}

}  // namespace vek::submodule
