// Transports for URLs and configured remotes, and the settings each one is opened with.
#include "core/ops/sync/remote.hpp"

#include <cstdlib>
#include <mutex>

#include "core/error/try.hpp"
#include "core/fs/fs.hpp"
#include "core/ops/subrepo/sync_hooks.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/http_transport.hpp"
#include "core/ops/sync/local_transport.hpp"
#include "core/ops/sync/url.hpp"
#include "core/protocol/bundle.hpp"
#include "core/repo/repo.hpp"
#include "core/util/quote.hpp"

namespace vek::sync {

namespace {

// Guards http_opener, which can be replaced while other threads open transports.
std::mutex http_mu;
HttpOpener http_opener;

// An unset variable gives none, while one set to nothing gives an empty string. The value is
// copied because a later change to the environment may overwrite what getenv points at.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Drops the error of an unreadable id, so building settings cannot fail; open_checked_remote reads
// the id itself and does report the error.
std::optional<RepoId> own_id(Repo& repo) {
  auto id = repo.id();
  if (!id) return std::nullopt;
  return *id;
}

// The baseline settings: token_origin is Environment even without a token, and remote_settings
// changes it when it puts a configured token in place.
ConnectionSettings from_env(std::optional<RepoId> id) {
  ConnectionSettings s;
  s.token = env_text("VEK_TOKEN");
  s.ca = env_text("VEK_CA");
  s.token_origin = TokenOrigin::Environment;
  s.repo_id = id;
  return s;
}

}  // namespace

void set_http_opener(HttpOpener opener) {
  std::lock_guard lock(http_mu);
  http_opener = std::move(opener);
}

Result<std::unique_ptr<Transport>> open_transport(std::string_view url, const ConnectionSettings& settings,
                                                  const std::filesystem::path& base) {
  if (url.starts_with("http://") || url.starts_with("https://")) {
    HttpOpener opener;
    {
      // The opener is copied under the lock and called after its release, so a slow opener holds
      // up no other thread and one that calls set_http_opener does not deadlock.
      std::lock_guard lock(http_mu);
      opener = http_opener;
    }
    if (opener) return opener(url, settings);
    VEK_TRY(auto http, HttpTransport::open(url, settings));
    return std::unique_ptr<Transport>(std::move(http));
  }
  std::string_view path = url;
  if (path.starts_with("file://")) path.remove_prefix(7);
  if (path.find("://") != std::string_view::npos) return fail_msg("unsupported remote URL " + redact_url(url));
  if (path.empty()) return fail_msg("unsupported remote URL " + std::string(url));
  std::filesystem::path p{std::string(path)};
  if (p.is_relative() && !base.empty()) p = base / p;
  auto repo = Repo::open(p, fs::posix(), open_options());
  if (!repo) return std::unexpected(std::move(repo.error()));
  // A local repository needs only the repository id; the token and CA file of the settings go
  // unused.
  return std::unique_ptr<Transport>(std::make_unique<LocalTransport>(std::move(*repo), settings.repo_id));
}

ConnectionSettings remote_settings(Repo& repo, std::string_view name) {
  ConnectionSettings s = from_env(own_id(repo));
  const std::string key(name);
  // The token and its origin change together, so token_origin tells where the token in use came
  // from.
  if (auto t = repo.config.remote_tokens.find(key); t != repo.config.remote_tokens.end()) {
    s.token = t->second;
    s.token_origin = TokenOrigin::Configured;
  }
  // A relative file names one beside the configuration that holds it, wherever the command runs.
  if (auto c = repo.config.remote_cas.find(key); c != repo.config.remote_cas.end()) {
    std::filesystem::path ca(c->second);
    // An empty path also counts as relative, and joining it would turn it into the directory
    // itself, so it is left as it is.
    if (!c->second.empty() && ca.is_relative()) ca = repo.repo_dir.parent_path() / ca;
    s.ca = ca.string();
  }
  return s;
}

Result<std::unique_ptr<Transport>> open_remote(Repo& repo, std::string_view name) {
  auto it = repo.config.remote_urls.find(std::string(name));
  if (it == repo.config.remote_urls.end())
    return fail_msg("no remote named " + std::string(name) + "; add one with `vek remote add`");
  return open_transport(it->second, remote_settings(repo, name), repo.root);
}

// Checks run from cheap to costly: the name before any connection, then the remote's capabilities,
// then the two ids against each other.
Result<std::unique_ptr<Transport>> open_checked_remote(Repo& repo, std::string_view name, bool unbound_ok) {
  const std::string remote(name);
  if (!repo::sync_name_ok(name, true)) return fail_msg(debug_quote(name) + " is not a valid remote name");
  VEK_TRY(auto transport, open_remote(repo, name));
  VEK_TRY(auto theirs, transport->capabilities());
  VEK_TRY(auto ours, repo.id());
  if (theirs != ours) {
    // A zero id marks a remote not yet bound to a repository. Any other id that differs is refused
    // whatever unbound_ok says; a zero one is refused only when unbound_ok is false.
    if (!theirs.is_zero()) {
      std::string text = "remote " + remote +
                         " is a different repository (repository IDs differ); check its URL with `vek remote list`";
      // A push here is often the first one to a place meant to host this repository.
      if (unbound_ok) text += "; to host this repository, push to an empty repository made with `vek init --bare`";
      return fail_msg(text);
    }
    if (!unbound_ok) return fail_msg("remote " + remote + " is empty and unbound: push to it first");
  }
  return transport;
}

std::optional<std::string> remote_named_by_url(const Repo& repo, std::string_view url) {
  const std::string wanted = without_trailing_slashes(url);
  for (const auto& [name, u] : repo.config.remote_urls)
    if (without_trailing_slashes(u) == wanted) return name;
  return std::nullopt;
}

std::optional<std::string> normalize_remote_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string out = std::string(url.substr(0, sep)) + "://" + std::string(rest.substr(0, rest.find('/')));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> remote_named_by_host(const Repo& repo, std::string_view url) {
  auto wanted = normalize_remote_url(url);
  // Without this return, a plain path would equal every remote that is itself a plain path, since
  // two empty optionals compare equal.
  if (!wanted) return std::nullopt;
  for (const auto& [name, u] : repo.config.remote_urls)
    if (normalize_remote_url(u) == wanted) return name;
  return std::nullopt;
}

ConnectionSettings settings_for_url(Repo& repo, std::string_view url) {
  if (auto name = remote_named_by_url(repo, url)) return remote_settings(repo, *name);
  return from_env(own_id(repo));
}

// Matches by host rather than by whole URL, since a nested repository has a path of its own. The
// token lent is the matching remote's, or VEK_TOKEN when that remote has none configured.
ConnectionSettings subrepo_remote_settings(Repo& repo, std::string_view url) {
  if (auto name = remote_named_by_host(repo, url)) {
    ConnectionSettings s = remote_settings(repo, *name);
    s.repo_id.reset();  // a nested repository is another repository
    return s;
  }
  // A URL that a repository's content names gets no token of the environment.
  ConnectionSettings s = ConnectionSettings::from_environment(UrlOrigin::RepositoryContent);
  return s;
}

// A URL that matches a remote is opened as that remote, with its stored URL and settings, and
// labelled by its name. Any other is opened with the environment's settings and labelled by the
// URL as given.
Result<LabelledTransport> transport_for_url(Repo& repo, std::string_view url) {
  if (auto name = remote_named_by_url(repo, url)) {
    auto t = open_remote(repo, *name);
    if (!t) return std::unexpected(std::move(t.error()));
    return LabelledTransport{*name, std::move(*t)};
  }
  auto t = open_transport(url, from_env(own_id(repo)), repo.root);
  if (!t) return std::unexpected(std::move(t.error()));
  return LabelledTransport{std::string(url), std::move(*t)};
}

OpenOptions open_options() {
  OpenOptions options;
  // Captures nothing and opens a new transport for each call, so it stays valid however long the
  // options are kept. It goes through open_remote, without the id comparison of
  // open_checked_remote.
  options.remote_objects = [](Repo& repo, std::string_view remote,
                              const Hash& blob) -> Result<std::vector<BundleObject>> {
    auto t = open_remote(repo, remote);
    if (!t) return std::unexpected(std::move(t.error()));
    return (*t)->objects({blob});
  };
  return options;
}

// Hands both operations to the subrepo code as callbacks. Each passes on the error and drops the
// success value, as the hooks return only Result<void>.
void install_sync_services() {
  subrepo::SyncHooks hooks;
  hooks.clone = [](Repo& parent, const std::string& url, const std::filesystem::path& dir) -> Result<void> {
    auto made = clone_subrepo(parent, url, dir);
    if (!made) return std::unexpected(std::move(made.error()));
    return {};
  };
  hooks.fetch = [](Repo& nested) -> Result<void> {
    // The nested repository is fetched from its own remote named "origin", so one of that name
    // must be configured there.
    auto done = fetch(nested, "origin");
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  };
  subrepo::set_sync_hooks(std::move(hooks));
}

}  // namespace vek::sync
