#pragma once
// Remote URLs and server texts as they may be shown: no credentials, no terminal controls.
#include <optional>
#include <string>
#include <string_view>

namespace vek::sync {

// The URL without any trailing "/".
std::string without_trailing_slashes(std::string_view url);

// The URL with a "user:pass@" before the host removed, for messages.
std::string redact_url(std::string_view url);

// The scheme ("http" or "https", as written), the host (lower-cased, IPv6 without brackets) and
// the port of an http(s) URL; none for any other form.
struct HttpUrl {
  std::string scheme;
  std::string host;
  std::string port;  // empty when not written
};
std::optional<HttpUrl> parse_http_url(std::string_view url);

// "localhost", an address in 127.0.0.0/8, or ::1.
bool is_loopback_host(std::string_view host);

// A server's text for a message, on one line: invalid UTF-8 replaced, trimmed, controls (line
// feeds and tabs too) escaped, and cut to `limit` bytes (on a character boundary, with "..."
// after).
std::string server_text(std::string_view body, std::size_t limit = 2000);

}  // namespace vek::sync
