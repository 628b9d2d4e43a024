#pragma once
// A proposal's URL as a user copies it from the hub, turned into the hub's API URL (what is
// fetched) and the hub repository's URL (where its changes and the pushes travel).
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace vek::proposal {

struct ProposalUrl {
  std::string api_url;   // ".../api/v1/repos/OWNER/NAME/proposals/N"
  std::string repo_url;  // ".../OWNER/NAME"
};

// The web form ".../OWNER/NAME/proposal/N" splits at the last "/proposal/"; any URL holding
// "/api/v1/repos/" is the API form, fetched as typed. Only http:// and https:// hubs: a proposal
// URL comes from outside, and anything else would reach files on this machine.
[[nodiscard]] Result<ProposalUrl> parse_url(std::string_view url);

}  // namespace vek::proposal
