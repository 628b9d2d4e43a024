#pragma once
// One request of the sync protocol answered against a repository, on a worker thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/ids/ids.hpp"
#include "server/backend.hpp"
#include "server/types.hpp"

namespace vek::server {

enum class Endpoint : std::uint8_t { Capabilities, Refs, Negotiate, Fetch, Objects, Checkpoint, Shallow, Push };

// A hash list of a request read as a set: a hash named again is dropped (the first mention
// keeps its place), so a request cannot have one object sent over and over. A list of more than
// kMaxHashesPerList is refused (400, naming `what`) before any work.
std::optional<Failure> as_set(std::vector<Hash>& hashes, std::string_view what);

// 500 for Io and Store errors (the server's side), 400 for the rest (the request's).
Failure error_status(const Error& e);

[[nodiscard]] std::expected<Reply, Failure> dispatch(ServerState& state, std::string_view name, Endpoint endpoint,
                                                     std::string_view body, std::optional<RepoId> repo_id,
                                                     const Headers& headers);

}  // namespace vek::server
