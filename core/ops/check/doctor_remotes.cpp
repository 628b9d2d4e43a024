// doctor's remote checks: how each configured remote would be reached, and, when asked, whether
// it answers as this repository.
#include <cstdlib>

#include "core/fs/files.hpp"
#include "core/ops/check/doctor.hpp"
#include "core/ops/sync/hint.hpp"
#include "core/ops/sync/url.hpp"
#include "core/repo/repo.hpp"
#include "core/util/text.hpp"

namespace vek::check {

namespace {

// This repository's id as the file holds it. Repo::id would draw a missing one, and doctor
// writes nothing.
std::optional<RepoId> own_id(Repo& repo) {
  if (repo.is_unbound()) return RepoId{};
  auto text = repo::read_file(repo.repo_dir / "id");
  if (!text) return std::nullopt;
  return RepoId::from_hex(repo::trim(*text));
}

// Cuts at the first newline, and drops a carriage return only when it stood before that newline:
// \"a\\r\\nb\" gives \"a\", while text without a newline is returned whole.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() != text.size() && line.ends_with('\r')) line.pop_back();
  return line;
}

std::string with_remote(std::string hint, const std::string& name) {
  const std::string marker = "<remote>";
  // The search goes on after the inserted name, not at it; a remote whose own name contains the
  // marker would otherwise be replaced without end.
  for (std::size_t at = hint.find(marker); at != std::string::npos; at = hint.find(marker, at + name.size()))
    hint.replace(at, marker.size(), name);
  return hint;
}

}  // namespace

void check_remotes(Repo& repo, const DoctorOptions& options, std::vector<DoctorCheck>& out) {
  const Config& config = repo.config;
  if (config.remote_urls.empty()) {
    if (!repo.bare) out.push_back({"remotes", "none configured", std::nullopt, DoctorHealth::Ok});
    return;
  }
  for (const auto& [name, url] : config.remote_urls) {
    const std::string area = "remote " + name;
    // Credentials written into a URL are never shown.
    const std::string shown = sync::redact_url(url);
    // Settings start from the environment, and the values configured for this remote then replace
    // them. The token's origin is changed along with the token so that the two stay in step.
    sync::ConnectionSettings settings = sync::ConnectionSettings::from_environment(sync::UrlOrigin::User);
    if (auto t = config.remote_tokens.find(name); t != config.remote_tokens.end()) {
      settings.token = t->second;
      settings.token_origin = sync::TokenOrigin::Configured;
    }
    if (auto c = config.remote_cas.find(name); c != config.remote_cas.end()) settings.ca = c->second;

    const bool http = url.starts_with("http://");
    if (http) {
      auto parsed = sync::parse_http_url(url);
      // A loopback host is exempt, since the token does not leave the machine. This warning and
      // the next do not end the remote's checks, so one remote can have several lines.
      if (parsed && !sync::is_loopback_host(parsed->host))
        out.push_back({area, shown + " is plain HTTP: the token travels unencrypted",
                       "use the hub's https:// address", DoctorHealth::Warning});
    }
    if ((http || url.starts_with("https://")) && !settings.token)
      out.push_back({area, "no token: fetching public repositories works, pushing will not",
                     with_remote("set one with `vek config remote.<remote>.token TOKEN`", name), DoctorHealth::Warning});
    if (settings.ca && !repo.file_system().stat(*settings.ca).has_value()) {
      out.push_back({area, "the CA file " + *settings.ca + " does not exist",
                     with_remote("download the hub's certificate from /.well-known/vekhub-ca.pem and run "
                                 "`vek config remote.<remote>.ca FILE`",
                                 name),
                     DoctorHealth::Fail});
      // The CA file is missing, so the remote is not contacted at all; the loop goes on with the
      // next one.
      continue;
    }
    // Two layers: an empty optional means nobody was asked or no transport fits the URL, and the
    // Result inside it holds either the remote's id or the error of asking.
    std::optional<Result<RepoId>> answer;
    if (options.contact_remotes && options.contact) answer = options.contact(url, settings);
    if (!answer) {
      out.push_back({area, shown + " (not contacted)", std::nullopt, DoctorHealth::Ok});
      continue;
    }
    if (!*answer) {
      const std::string text = answer->error().to_string();
      // The hint is sought in the whole error text, although the line shows only its first line.
      std::optional<std::string> hint = sync::error_hint(text);
      if (hint) hint = with_remote(std::move(*hint), name);
      out.push_back({area, first_line(text), std::move(hint), DoctorHealth::Fail});
      continue;
    }
    const RepoId& theirs = **answer;
    // This must come before the comparison with our own id: own_id returns the same default id for
    // an unbound repository, and two unbound sides would otherwise be told as the same repository.
    if (theirs == RepoId{}) {
      out.push_back({area, shown + " is reachable and empty; the first push binds it", std::nullopt, DoctorHealth::Ok});
    } else if (auto mine = own_id(repo); mine && *mine == theirs) {
      out.push_back({area, shown + " is reachable and is this repository", std::nullopt, DoctorHealth::Ok});
    } else {
      out.push_back({area, shown + " is a different repository", "check the URL; each repository has its own id",
                     DoctorHealth::Fail});
    }
  }
}

}  // namespace vek::check
