/*
 * Works out both URLs of a proposal by cutting the typed text at fixed path marks, without
 * contacting the hub. parse_url drops trailing slashes, checks the scheme, then leaves a URL with
 * the API mark to api_form and cuts the web form itself, so callers need not know which form was
 * typed.
 */
#include "core/ops/proposal/proposal_url.hpp"

#include "core/ops/sync/url.hpp"

namespace vek::proposal {

namespace {

constexpr std::string_view kApiMark = "/api/v1/repos/";
constexpr std::string_view kWebMark = "/proposal/";

ProposalUrl api_form(std::string trimmed, std::size_t mark) {
  const std::string_view base = std::string_view(trimmed).substr(0, mark);
  const std::string_view rest = std::string_view(trimmed).substr(mark + kApiMark.size());
  const std::size_t slash = rest.find('/');
  const std::string_view owner = rest.substr(0, slash);
  std::string_view name;
  if (slash != std::string_view::npos) {
    name = rest.substr(slash + 1);
    name = name.substr(0, name.find('/'));
  }
  ProposalUrl u;
  u.repo_url = std::string(base) + "/" + std::string(owner) + "/" + std::string(name);
  // Moved last: base, owner and name are views into this string.
  u.api_url = std::move(trimmed);
  return u;
}

}  // namespace

Result<ProposalUrl> parse_url(std::string_view url) {
  std::string trimmed = sync::without_trailing_slashes(url);
  const std::string shown = sync::redact_url(trimmed);
  if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://"))
    return fail_msg(shown + " is not a proposal URL: a hub is reached over http:// or https://");
  if (const std::size_t api = trimmed.find(kApiMark); api != std::string::npos) return api_form(std::move(trimmed), api);

  // The last mark counts, so an owner or repository itself called "proposal" still parses.
  const std::size_t mark = trimmed.rfind(kWebMark);
  if (mark == std::string::npos) return fail_msg(shown + " is not a proposal URL (…/OWNER/NAME/proposal/N)");
  // The tests for 0 keep the position minus one from wrapping round, which would make rfind search
  // the whole string.
  const std::size_t name_slash = mark == 0 ? std::string::npos : trimmed.rfind('/', mark - 1);
  const std::size_t owner_slash =
      name_slash == std::string::npos || name_slash == 0 ? std::string::npos : trimmed.rfind('/', name_slash - 1);
  if (owner_slash == std::string::npos) return fail_msg(shown + " is not a proposal URL");

  const std::string_view t = trimmed;
  const std::string_view base = t.substr(0, owner_slash);
  const std::string_view owner = t.substr(owner_slash + 1, name_slash - owner_slash - 1);
  const std::string_view name = t.substr(name_slash + 1, mark - name_slash - 1);
  const std::string_view number = t.substr(mark + kWebMark.size());
  ProposalUrl u;
  u.api_url = std::string(base) + "/api/v1/repos/" + std::string(owner) + "/" + std::string(name) + "/proposals/" +
              std::string(number);
  u.repo_url = std::string(t.substr(0, mark));
  return u;
}

}  // namespace vek::proposal
