#pragma once
// Reading one proposal from its hub, and bringing the changes it names into the store. The
// hub's API is only read; everything that changes the hub travels over the sync protocol to
// the hub repository's URL.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ops/sync/transport.hpp"
#include "core/util/bytes.hpp"

namespace vek {
class Repo;
}

namespace vek::proposal {

struct Fetched {
  nlohmann::json doc;
  std::string repo_url;
  // For the command to print first (a token from the environment held back).
  std::vector<std::string> warnings;
};

// One GET of the proposal's API URL with the settings of its repository URL; the parsed answer.
[[nodiscard]] Result<Fetched> fetch(Repo& repo, std::string_view url);

// Brings every listed change (with what it depends on) into the store from the hub repository;
// contacts it only when one is missing. Only objects enter the store: no operation is recorded.
[[nodiscard]] Result<void> open_remote(Repo& repo, std::string_view repo_url, const std::vector<Hash>& hashes);

// A proposal URL comes from outside, so the token of VEK_TOKEN is not handed to whatever host it
// names: it goes over https://, to this machine, or to a host a configured remote names.
bool environment_token_allowed(std::string_view url, bool host_configured);

// The settings for the hub repository's URL: a configured remote's when one has that URL, else
// the environment's, with a token of VEK_TOKEN kept only where environment_token_allowed says.
// Why a token was held back goes to `warnings`.
sync::ConnectionSettings hub_settings(Repo& repo, std::string_view repo_url, std::vector<std::string>& warnings);

// What answers the one GET of the hub's API in place of sync::hub_get_json, for tests; an
// empty reader restores it.
using HubReader = std::function<Result<Bytes>(std::string_view url, const sync::ConnectionSettings& settings)>;
void set_hub_reader(HubReader reader);

}  // namespace vek::proposal
