// Installs the HTTP transport behind open_transport. Its own file: a program that never calls
// this does not pull the HTTP client and its TLS into its link.
#include "core/ops/sync/http_transport.hpp"
#include "core/ops/sync/remote.hpp"

namespace vek::sync {

void use_http_transport() {
  set_http_opener([](std::string_view url, const ConnectionSettings& settings) -> Result<std::unique_ptr<Transport>> {
    auto t = HttpTransport::open(url, settings);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::unique_ptr<Transport>(std::move(*t));
  });
}

}  // namespace vek::sync
