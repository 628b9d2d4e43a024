#include "server/pending_ops.hpp"

namespace vek::server::pending {

namespace {

std::unexpected<Failure> not_here(const char* endpoint) {
  return std::unexpected(Failure{std::string("not available in this build: ") + endpoint, 501});
}

}  // namespace

std::expected<Bytes, Failure> refs(Repo&, const RepoId&) { return not_here("refs"); }
std::expected<Bytes, Failure> fetch(Repo&, const FetchRequest&) { return not_here("fetch"); }
std::expected<Bytes, Failure> objects(Repo&, const std::vector<Hash>&) { return not_here("objects"); }
std::expected<Bytes, Failure> shallow(Repo&, const ShallowRequest&) { return not_here("shallow"); }
std::expected<std::vector<PushResult>, Failure> apply_push(Repo&, PushRequest&, std::vector<RefUpdate>) {
  return not_here("push");
}

}  // namespace vek::server::pending
