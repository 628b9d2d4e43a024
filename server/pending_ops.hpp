#pragma once
// Applying a push, which this build does not have yet: it answers 501 "not available in this
// build: push"; when it lands, its call moves into dispatch.cpp and this file goes.
#include <expected>
#include <vector>

#include "core/protocol/messages.hpp"
#include "core/repo/repo.hpp"
#include "server/types.hpp"

namespace vek::server::pending {

[[nodiscard]] std::expected<std::vector<PushResult>, Failure> apply_push(Repo& repo, PushRequest& request,
                                                                         std::vector<RefUpdate> passed_on);

}  // namespace vek::server::pending
