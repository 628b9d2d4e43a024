/*
 * Matches a failed request's message against a table of lower-case phrases and appends the advice
 * of the first rule that fits.
 */
#include "core/ops/sync/hint.hpp"

#include <array>
#include <initializer_list>

namespace vek::sync {

namespace {

// A rule fits when one of its words occurs anywhere in the message; the words must be lower case,
// as the message is lowered first.
struct Rule {
  std::initializer_list<std::string_view> words;
  std::string_view hint;
};

// The order matters, as the first fit wins: a message with both "http 404" and "timeout" gets the
// advice for 404.
const std::array<Rule, 7>& rules() {
  static const std::array<Rule, 7> r = {{
      {{"http 401"},
       "the server did not accept the token: set one with `vek config remote.<remote>.token TOKEN` (a token that may "
       "push to the repository)"},
      {{"http 403"}, "the token or account lacks permission: pushing needs a token with write access to the repository"},
      {{"http 404"},
       "nothing at this URL: check the owner and repository name, or create the repository on the hub first"},
      {{"unknownissuer", "unknown issuer", "certificate", "invalidcertificate"},
       "the server's certificate is not trusted: for a hub with a self-signed certificate, download it from "
       "/.well-known/vekhub-ca.pem on the hub and run `vek config remote.<remote>.ca FILE`"},
      {{"connection refused"}, "nothing is listening there: check the URL and port, and that the server is running"},
      {{"dns", "failed to lookup", "name or service not known"}, "the host name does not resolve: check the URL"},
      {{"timed out", "timeout"}, "the server did not answer in time: check the network, or try again"},
  }};
  return r;
}

}  // namespace

std::optional<std::string> error_hint(std::string_view message) {
  std::string lower(message);
  // ASCII letters alone are lowered, independent of the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const Rule& rule : rules())
    for (std::string_view w : rule.words)
      if (lower.find(w) != std::string::npos) return std::string(rule.hint);
  return std::nullopt;
}

std::string with_hint(std::string message) {
  // The message is not checked for an earlier hint, so a second call would append it again.
  if (auto h = error_hint(message)) message += "\n  hint: " + *h;
  return message;
}

}  // namespace vek::sync
