#pragma once
// The request handler's own steps, apart from any connection: the route, the endpoint name, the
// method, the push right and the repository id decide whether a request goes to the repository
// work at all; the outcome of that work becomes the reply and, for a failure, a log line.
// HTTP/1.1 and HTTP/2 connections both call these.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ids/ids.hpp"
#include "server/backend.hpp"
#include "server/dispatch.hpp"
#include "server/types.hpp"

namespace vek::server {

std::optional<Endpoint> endpoint_code(std::string_view name);
const char* endpoint_name(Endpoint e);
// 32 hex digits, either case, blanks around them allowed.
std::optional<RepoId> parse_repo_id(std::string_view value);
// `text` with its %XX escapes decoded; nothing when an escape is broken or the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// The path of the one route, "/{repo}/vek/v1/{endpoint}", its two parameters decoded.
struct RoutePath {
  std::string repo;
  std::string endpoint;
};
// A path that is not the route gives the router's reply (404, empty body; 400 for a parameter
// that does not decode).
std::expected<RoutePath, Reply> match_route(std::string_view target);

// The most body bytes a request to `target` may carry: `max_push` for push, kBodyLimit else.
std::uint64_t body_limit(std::string_view target, std::uint64_t max_push);
Reply body_too_large();

// What remains to do for a request that passed the checks.
struct Job {
  std::string name;
  Endpoint endpoint{};
  std::optional<RepoId> repo_id;
};
// Steps 1 to 4 of the handler: a reply of its own (no log line), or the work to run.
std::variant<Reply, Job> check_request(const Backend& backend, std::string_view method, std::string_view target,
                                       const Headers& headers);
// The work's outcome as the reply; failures get the "{endpoint} of {name}: " prefix and a log line.
Reply finish(const Job& job, std::expected<Reply, Failure> outcome);
// The work ended by an exception instead of a result.
Reply crashed(const Job& job, std::string_view what);

}  // namespace vek::server
