/*
 * Turns a push into a Failure without looking at the repository, the request or the ref updates it
 * gets.
 */
#include "server/pending_ops.hpp"

namespace vek::server::pending {

namespace {

std::unexpected<Failure> not_here(const char* endpoint) {
  return std::unexpected(Failure{std::string("not available in this build: ") + endpoint, 501});
}

}  // namespace

std::expected<std::vector<PushResult>, Failure> apply_push(Repo&, PushRequest&, std::vector<RefUpdate>) {
  return not_here("push");
}

}  // namespace vek::server::pending
