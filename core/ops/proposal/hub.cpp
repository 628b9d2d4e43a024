/*
 * Reads proposal documents from a hub and brings the changes they name into the local store. fetch
 * parses the URL, settles which token may be sent, reads the body through a replaceable reader and
 * hands it to parse_answer. open_remote takes hashes, asks a transport for them only if the store
 * lacks some, and checks the store again afterwards. Both apply the same token rule through
 * hub_settings, except when open_remote finds a remote configured for the URL. The reader is the
 * only shared state, guarded by a mutex.
 */
#include "core/ops/proposal/hub.hpp"

#include <mutex>

#include "core/error/try.hpp"
#include "core/ops/proposal/document.hpp"
#include "core/ops/proposal/proposal_url.hpp"
#include "core/ops/sync/http_transport.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/ops/sync/url.hpp"
#include "core/repo/repo.hpp"

namespace vek::proposal {

namespace {

std::mutex reader_mu;
// Guarded by reader_mu. While it is empty, read_hub uses sync::hub_get_json.
HubReader hub_reader;

Result<Bytes> read_hub(std::string_view url, const sync::ConnectionSettings& settings) {
  HubReader reader;
  {
    // The reader is copied under the lock and called after its release, so a slow read does not
    // block set_hub_reader, and a reader may itself call set_hub_reader without deadlock.
    std::lock_guard lock(reader_mu);
    reader = hub_reader;
  }
  return reader ? reader(url, settings) : sync::hub_get_json(url, settings);
}

}  // namespace

void set_hub_reader(HubReader reader) {
  std::lock_guard lock(reader_mu);
  hub_reader = std::move(reader);
}

// One of three conditions is enough: https, a loopback host, or a host the user has configured. A
// URL that does not parse is refused even when host_configured is true.
bool environment_token_allowed(std::string_view url, bool host_configured) {
  auto parsed = sync::parse_http_url(url);
  if (!parsed) return false;
  return parsed->scheme == "https" || sync::is_loopback_host(parsed->host) || host_configured;
}

sync::ConnectionSettings hub_settings(Repo& repo, std::string_view repo_url, std::vector<std::string>& warnings) {
  sync::ConnectionSettings s = sync::settings_for_url(repo, repo_url);
  // The rule concerns only a token from the environment; a token of another origin is passed on as
  // it is.
  if (!s.token || s.token_origin != sync::TokenOrigin::Environment) return s;
  const bool host_configured = sync::remote_named_by_host(repo, repo_url).has_value();
  if (!environment_token_allowed(repo_url, host_configured)) {
    // Dropping the token is not an error: the request still goes out, without it, and the caller
    // gets a warning.
    s.token.reset();
    warnings.push_back("warning: not sending the token from VEK_TOKEN to " + sync::redact_url(repo_url) +
                       ": it would travel unencrypted over http://; add a remote for that host to send it anyway");
  } else if (host_configured) {
    // The user named this host in a remote: the token goes there as if configured for it.
    s.token_origin = sync::TokenOrigin::Configured;
  }
  return s;
}

Result<Fetched> fetch(Repo& repo, std::string_view url) {
  VEK_TRY(const ProposalUrl u, parse_url(url));
  Fetched out;
  sync::ConnectionSettings settings = hub_settings(repo, u.repo_url, out.warnings);
  // A larger answer is refused below anyway: the client stops reading just past the cap.
  settings.reply_limit = kMaxAnswerBytes + 1;
  auto body = read_hub(u.api_url, settings);
  if (!body) {
    // This must match the end of the client's own message word for word. If that wording changes,
    // the client's error is returned unchanged instead of the one parse_answer would give for the
    // same cause.
    const std::string too_large = ": the reply is larger than " + std::to_string(settings.reply_limit) + " bytes";
    if (body.error().to_string().ends_with(too_large))
      return fail_msg("the hub did not answer with JSON: the answer is larger than " +
                      std::to_string(kMaxAnswerBytes) + " bytes");
    return std::unexpected(std::move(body.error()));
  }
  VEK_TRY(out.doc, parse_answer(as_text(*body)));
  out.repo_url = u.repo_url;
  return out;
}

Result<void> open_remote(Repo& repo, std::string_view repo_url, const std::vector<Hash>& hashes) {
  // When every hash is already in the store, no connection is opened.
  if (missing_hashes(repo.store, hashes).empty()) return {};
  std::unique_ptr<sync::Transport> transport;
  // A remote configured for this URL is opened with its own settings; otherwise the URL is opened
  // directly under the token rule of hub_settings, whose warnings are discarded here.
  if (auto name = sync::remote_named_by_url(repo, repo_url)) {
    VEK_TRY(transport, sync::open_remote(repo, *name));
  } else {
    std::vector<std::string> ignored;
    VEK_TRY(transport, sync::open_transport(repo_url, hub_settings(repo, repo_url, ignored), repo.root));
  }
  VEK_TRY(const View view, repo.current_view());
  VEK_TRY(auto wanted, transport->negotiate(repo.known_heads(view), hashes));
  VEK_TRY(auto bundle, transport->fetch(wanted, repo.config.max_blob));
  // The returned value is not used: success is judged by looking the hashes up in the store again,
  // and the error names the first one still absent.
  VEK_TRY([[maybe_unused]] auto received, repo.fetch_bundle_for(std::move(bundle), false));
  // A hub that leaves out a change it names must not pass for one that sent everything.
  if (auto still = missing_hashes(repo.store, hashes); !still.empty())
    return fail_msg("the hub repository " + sync::redact_url(repo_url) + " did not send change " + still.front().to_hex());
  return {};
}

}  // namespace vek::proposal
