#pragma once
// Opening a transport for a URL or a configured remote, and the connection settings that go
// with it: this repository's id, a bearer token and an extra CA file.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ops/sync/transport.hpp"
#include "core/repo/repo.hpp"

namespace vek::sync {

// "http://" and "https://" (lower case) open the HTTP transport; anything else, after a leading
// "file://" is removed, is the path of a repository on this machine, opened as a command opens
// its own (searching upward). A relative path is taken from `base` when given. Any other "://"
// fails with "unsupported remote URL {}".
[[nodiscard]] Result<std::unique_ptr<Transport>> open_transport(std::string_view url, const ConnectionSettings& settings,
                                                                const std::filesystem::path& base = {});

// What opens http(s) URLs in place of HttpTransport, for tests that stand in for a remote;
// an empty opener restores HttpTransport.
using HttpOpener = std::function<Result<std::unique_ptr<Transport>>(std::string_view, const ConnectionSettings&)>;
void set_http_opener(HttpOpener opener);

// The transport of a configured remote; "no remote named {}; add one with `vek remote add`"
// when there is none. A relative local path is taken from the working-copy root.
[[nodiscard]] Result<std::unique_ptr<Transport>> open_remote(Repo& repo, std::string_view name);
// open_remote for a transfer: the name checked (it becomes a directory under `.vek/remotes/`) and
// the remote's capabilities asked for, refusing another repository, and an unbound one unless
// `unbound_ok` (a push may bind it).
[[nodiscard]] Result<std::unique_ptr<Transport>> open_checked_remote(Repo& repo, std::string_view name,
                                                                     bool unbound_ok);

// Settings of a configured remote: this repository's id (when it can be read), the remote's
// token else VEK_TOKEN, its CA file else VEK_CA. Never fails.
ConnectionSettings remote_settings(Repo& repo, std::string_view name);
// The configured remote's settings when one has this URL, else the environment's with this id.
ConnectionSettings settings_for_url(Repo& repo, std::string_view url);
// For cloning a nested repository: a remote on the same scheme and host lends its token and CA
// file; never this repository's id.
ConnectionSettings subrepo_remote_settings(Repo& repo, std::string_view url);

struct LabelledTransport {
  std::string label;  // the remote's name, or the URL
  std::unique_ptr<Transport> transport;
};
[[nodiscard]] Result<LabelledTransport> transport_for_url(Repo& repo, std::string_view url);

// The first remote, by name, whose URL equals `url` once trailing "/" are removed from both.
std::optional<std::string> remote_named_by_url(const Repo& repo, std::string_view url);
// The first remote, by name, whose URL has the same scheme and host (compared in lower case).
std::optional<std::string> remote_named_by_host(const Repo& repo, std::string_view url);
// "{scheme}://{host}" in lower case; none without "://".
std::optional<std::string> normalize_remote_url(std::string_view url);

// What a repository is opened with so that a read of a blob a filtered fetch left behind
// fetches it from its remote.
OpenOptions open_options();
// Lets a checkout clone a nested repository of this system and fetch its missing pinned
// changes.
void install_sync_services();

}  // namespace vek::sync
