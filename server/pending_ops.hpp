#pragma once
// The repository operations behind refs, fetch, objects, shallow and push that this build does
// not have yet. Each answers 501 "not available in this build: ENDPOINT"; when an operation
// lands, its call moves into dispatch.cpp and its entry leaves this file.
#include <expected>
#include <vector>

#include "core/protocol/messages.hpp"
#include "core/repo/repo.hpp"
#include "server/types.hpp"

namespace vek::server::pending {

[[nodiscard]] std::expected<Bytes, Failure> refs(Repo& repo, const RepoId& id);
[[nodiscard]] std::expected<Bytes, Failure> fetch(Repo& repo, const FetchRequest& request);
[[nodiscard]] std::expected<Bytes, Failure> objects(Repo& repo, const std::vector<Hash>& hashes);
[[nodiscard]] std::expected<Bytes, Failure> shallow(Repo& repo, const ShallowRequest& request);
[[nodiscard]] std::expected<std::vector<PushResult>, Failure> apply_push(Repo& repo, PushRequest& request,
                                                                         std::vector<RefUpdate> passed_on);

}  // namespace vek::server::pending
