/*
 * Decides from the request line and headers whether there is repository work to do, and shapes the
 * reply once that work has ended. check_request runs its checks in a fixed order and stops at the
 * first that fails, giving either a finished Reply or a Job. The Job later comes back to finish
 * with the outcome, or to crashed, which makes a 500 failure and goes through finish too.
 * body_limit matches the route by itself, so it can be asked before check_request. The functions
 * share no changing state, just the endpoint table.
 */
#include "server/request.hpp"

#include <array>

#include "server/log.hpp"

namespace vek::server {

namespace {

// Read in both directions, by endpoint_code and endpoint_name. The names must stay string
// literals: endpoint_name returns data() as a C string and relies on the closing zero.
constexpr std::array<std::pair<std::string_view, Endpoint>, 8> kEndpoints{{
    {"capabilities", Endpoint::Capabilities},
    {"refs", Endpoint::Refs},
    {"negotiate", Endpoint::Negotiate},
    {"fetch", Endpoint::Fetch},
    {"objects", Endpoint::Objects},
    {"checkpoint", Endpoint::Checkpoint},
    {"shallow", Endpoint::Shallow},
    {"push", Endpoint::Push},
}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the sequence length from the lead byte, then gathers six bits from each following byte.
// For C3 A9 the lead gives 3, and 3 * 64 + 0x29 = 233, which is U+00E9.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

bool visible_ascii(std::string_view v) {
  // Going through unsigned char keeps bytes from 0x80 up above 0x7e instead of negative.
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

// Cuts a query or fragment: "/r/vek/v1/refs?x=1" becomes "/r/vek/v1/refs".
std::string_view path_of(std::string_view target) {
  auto q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace

std::optional<Endpoint> endpoint_code(std::string_view name) {
  for (const auto& [n, e] : kEndpoints)
    if (n == name) return e;
  return std::nullopt;
}

const char* endpoint_name(Endpoint e) {
  for (const auto& [n, code] : kEndpoints)
    if (code == e) return n.data();
  return "";
}

std::optional<RepoId> parse_repo_id(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  // The exact length makes the pair indexing below stay in range, up to value[31].
  if (value.size() != 32) return std::nullopt;
  Id16Bytes bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(value[2 * i]), lo = hex_value(value[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "a3" is 10 * 16 + 3 = 163.
    bytes[i] = std::uint8_t(hi * 16 + lo);
  }
  return RepoId::from(bytes);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: in "%4" the size is 2 and i + 2 is 2, so the escape is broken.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  // Checked on the whole result, as one character may span several escapes, like "%C3%A9".
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// Splits at each slash, so "/r/vek/v1/push" gives "", "r", "vek", "v1" and "push"; the leading
// slash accounts for the empty first segment.
std::expected<RoutePath, Reply> match_route(std::string_view target) {
  std::string_view path = path_of(target);
  std::array<std::string_view, 5> seg{};
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    std::string_view s = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A sixth segment, even an empty one after a trailing slash, is a 404; testing before the
    // store keeps the index inside the array.
    if (n == seg.size()) return std::unexpected(Reply{404, "", ""});
    seg[n++] = s;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (n != 5 || !seg[0].empty() || seg[1].empty() || seg[2] != "vek" || seg[3] != "v1" || seg[4].empty())
    return std::unexpected(Reply{404, "", ""});
  // Decoding comes after splitting, so "a%2Fb" stays one segment and yields the name "a/b". The
  // fixed segments are compared undecoded.
  auto repo = percent_decode(seg[1]);
  auto endpoint = percent_decode(seg[4]);
  if (!repo || !endpoint) return std::unexpected(text_reply(400, "invalid percent-encoding in the request path"));
  return RoutePath{std::move(*repo), std::move(*endpoint)};
}

std::uint64_t body_limit(std::string_view target, std::uint64_t max_push) {
  auto route = match_route(target);
  // A smaller push setting does not go below the common cap: with max_push 1000 the limit is still
  // 2,097,152.
  if (route && route->endpoint == "push") return std::max(max_push, kBodyLimit);
  return kBodyLimit;
}

Reply body_too_large() { return text_reply(413, "Failed to buffer the request body: length limit exceeded"); }

// The order decides which error a client sees: an unknown endpoint is 404 before the method is
// looked at, and a wrong method is 405 before authorization is asked.
std::variant<Reply, Job> check_request(const Backend& backend, std::string_view method, std::string_view target,
                                       const Headers& headers) {
  auto route = match_route(target);
  if (!route) return std::move(route.error());
  auto endpoint = endpoint_code(route->endpoint);
  if (!endpoint) return text_reply(404, "no such endpoint");
  bool get = *endpoint == Endpoint::Capabilities || *endpoint == Endpoint::Refs;
  const char* required = get ? "GET" : "POST";
  if (method != required) return text_reply(405, route->endpoint + " is " + required);
  bool is_push = *endpoint == Endpoint::Push;
  if (auto ok = backend.authorize(route->repo, is_push, headers); !ok)
    return text_reply(ok.error().status, ok.error().message);
  std::optional<RepoId> id;
  // A missing or malformed id does not refuse the request here; the Job just carries none.
  if (const std::string* v = find_header(headers, "vek-repo-id"); v && visible_ascii(*v)) id = parse_repo_id(*v);
  return Job{std::move(route->repo), *endpoint, id};
}

Reply finish(const Job& job, std::expected<Reply, Failure> outcome) {
  if (outcome) return std::move(*outcome);
  const Failure& f = outcome.error();
  std::string prefix = std::string(endpoint_name(job.endpoint)) + " of " + job.name + ": ";
  // Logged with the full message first, because a 500 reply leaves it out.
  log_line(std::to_string(f.status) + ": " + prefix + f.message);
  // A fault of the server's own (paths, system errors) is for its operator, not the client.
  if (f.status == 500) return text_reply(500, prefix + "internal server error");
  return text_reply(f.status, prefix + f.message);
}

Reply crashed(const Job& job, std::string_view what) {
  std::string line = "the repository work stopped abnormally: " + std::string(what);
  // The exception text may hold line breaks; turned into blanks, they keep the log entry on one
  // line.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return finish(job, std::unexpected(Failure{line, 500}));
}

}  // namespace vek::server
