/*
 * Cuts remote URLs apart by plain text search and prepares URLs and server replies for messages.
 * Redaction and parsing both find the host through one helper, which bounds the text between "://"
 * and the next "/", "?" or "#", so the two agree on where credentials can stand. Nothing here
 * keeps state between calls or decodes percent escapes.
 */
#include "core/ops/sync/url.hpp"

#include "core/util/escape.hpp"
#include "core/util/utf8.hpp"

namespace vek::sync {

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

namespace {

// The authority's bounds after "://": up to the first "/", "?" or "#".
std::pair<std::size_t, std::size_t> authority(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return {start, end};
}

}  // namespace

std::string redact_url(std::string_view url) {
  auto [start, end] = authority(url);
  if (start == std::string_view::npos) return std::string(url);
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  HttpUrl out;
  if (url.starts_with("http://")) out.scheme = "http";
  else if (url.starts_with("https://")) out.scheme = "https";
  else return std::nullopt;
  auto [start, end] = authority(url);
  std::string_view auth = url.substr(start, end - start);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth;
  // Brackets come first because an IPv6 address has colons of its own: "[::1]:8080" gives host
  // "::1" and port "8080", where the split at the last colon would leave the brackets in the host.
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (rest.starts_with(':')) out.port = std::string(rest.substr(1));
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    out.port = std::string(auth.substr(colon + 1));
  }
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  for (char& c : out.host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  // Four decimal parts, each 0..255.
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    // Three digits at most also keep n at 999 or below, so the sum cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

std::string server_text(std::string_view body, std::size_t limit) {
  // Repaired before anything else, since the cut below finds character boundaries by their UTF-8
  // bytes.
  std::string text = utf8::lossy(body);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  text = text.substr(b, e - b);
  bool cut = false;
  if (text.size() > limit) {
    // text[at] is the first byte to drop; if it continues a character, the cut moves back to that
    // character's start. With limit 4, "abcé" (5 bytes) becomes "abc". Escaping and "..." come
    // afterwards, so the result can be longer than the limit.
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
    text.resize(at);
    cut = true;
  }
  // One line whatever the server wrote: a line feed of its own could add a line that reads as
  // ours ("* Cloned into ...") under the error.
  std::string out = util::escape_path(text);
  if (cut) out += "...";
  return out;
}

}  // namespace vek::sync
