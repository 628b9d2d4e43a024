// Installs the HTTP client behind proposal::fetch. Its own file: a program that never calls this
// does not pull the HTTP client into its link.
#include "core/ops/proposal/hub.hpp"
#include "core/ops/sync/http_transport.hpp"

namespace vek::proposal {

void use_http_hub() { set_hub_reader(sync::hub_get_json); }

}  // namespace vek::proposal
