// Clone: a new repository bound to a remote, everything fetched and the bookmark checked out.
#include <cstdlib>

#include "core/error/try.hpp"
#include "core/ops/checkout/check_out.hpp"
#include "core/ops/sync/clone_state.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/ops/sync/shallow.hpp"
#include "core/ops/sync/url.hpp"
#include "core/repo/repo.hpp"

namespace vek::sync {

namespace {

// A local path as the new repository will read it: its remotes' relative paths are taken from
// its working-copy root, while the caller gave this one from the current directory.
std::string url_from_root(std::string_view url, const std::filesystem::path& dir) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  const std::filesystem::path p{std::string(url)};
  if (p.is_absolute()) return std::string(url);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::string(url);
  const auto target = (cwd / p).lexically_normal();
  const auto root = (dir.is_absolute() ? dir : cwd / dir).lexically_normal();
  auto rel = target.lexically_relative(root);
  if (rel.empty()) return target.string();
  return rel.string();
}

constexpr const char* kUnfinished = "clone-unfinished";

// Takes the mark off a clone that is done.
Result<Repo> finished(Repo repo) {
  if (auto gone = repo.file_system().remove_file(repo.repo_dir / kUnfinished); !gone)
    return std::unexpected(Error::from_io(std::move(gone.error())));
  return repo;
}

}  // namespace

bool unfinished_clone(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / ".vek" / kUnfinished, ec);
}

Result<Repo> clone_into(std::string_view url, const std::filesystem::path& dir, const CloneOptions& options) {
  Result<RepoId> theirs = [&]() -> Result<RepoId> {
    VEK_TRY(auto transport, open_transport(url, options.settings));
    return transport->capabilities();
  }();
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  if (theirs->is_zero()) return fail_msg(redact_url(url) + " is empty and unbound: push a repository to it first");
  // A password in the URL serves this transfer only: it is not kept in the configuration or
  // the operation log.
  const std::string kept = redact_url(url);
  VEK_TRY(auto made, repo::init_marked(dir, *theirs, kUnfinished, kept + "\n"));
  Repo repo = std::move(made).with_options(open_options());
  VEK_CHECK(repo.set_config("remote.origin.url", url_from_root(kept, dir)));
  if (options.save_credentials) {
    if (options.settings.token) VEK_CHECK(repo.set_config("remote.origin.token", *options.settings.token));
    // Kept absolute: a relative one would be read against the new repository's root.
    if (options.settings.ca) {
      std::error_code ec;
      const auto ca = std::filesystem::absolute(*options.settings.ca, ec);
      VEK_CHECK(repo.set_config("remote.origin.ca", ec ? *options.settings.ca : ca.string()));
    }
  }
  if (options.max_blob) VEK_CHECK(repo.set_config("filter.max-blob", std::to_string(*options.max_blob)));
  else if (!options.paths.empty()) VEK_CHECK(repo.set_config("filter.max-blob", "0"));
  if (!options.paths.empty()) {
    std::string joined;
    for (const std::string& p : options.paths) joined += (joined.empty() ? "" : ",") + p;
    VEK_CHECK(repo.set_config(config::kFilterPathsKey, joined));
  }
  VEK_CHECK(repo.save_config());
  if (options.depth) VEK_CHECK(fetch_shallow(repo, "origin", *options.depth));
  else VEK_CHECK(fetch(repo, "origin"));

  VEK_TRY(auto cur, repo.current_op());
  const std::string bookmark = repo.config.bookmark;
  auto origin = cur.second.view.remotes.find("origin");
  if (origin == cur.second.view.remotes.end()) return finished(std::move(repo));
  auto entry = origin->second.find(bookmark);
  if (entry == origin->second.end()) return finished(std::move(repo));
  auto heads = repo.store.get_state(entry->second);
  if (!heads) return std::unexpected(Error::from_store(std::move(heads.error())));
  View view = cur.second.view;
  view.bookmarks[bookmark] = entry->second;
  VEK_CHECK(repo.record_op(cur.first, "vek clone " + kept, std::move(view)));
  // The checkout then reads the state in place from the file instead of building it whole.
  if (!options.depth) VEK_CHECK(write_clone_state(repo, *heads));
  VEK_CHECK(checkout::check_out(repo, *heads, false, "vek clone (checkout)"));
  return finished(std::move(repo));
}

Result<Repo> clone(std::string_view url, const std::filesystem::path& dir, std::optional<std::uint64_t> max_blob,
                   std::vector<std::string> paths) {
  CloneOptions options;
  options.max_blob = max_blob;
  options.paths = std::move(paths);
  options.settings = ConnectionSettings::from_environment(UrlOrigin::User);
  return clone_into(url, dir, options);
}

Result<Repo> clone_subrepo(Repo& parent, std::string_view url, const std::filesystem::path& dir) {
  CloneOptions options;
  options.settings = subrepo_remote_settings(parent, url);
  options.save_credentials = remote_named_by_host(parent, url).has_value();
  // A relative URL in `.vekmodules` names a place beside the parent's working copy.
  std::string resolved(url);
  if (url.find("://") == std::string_view::npos && std::filesystem::path(resolved).is_relative())
    resolved = (parent.root / resolved).lexically_normal().string();
  return clone_into(resolved, dir, options);
}

}  // namespace vek::sync
