#pragma once
// The TLS trust of the HTTP client: the system's public roots, plus the certificates of an
// optional extra PEM file, never instead of them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"

namespace vek::sync {

struct TlsClientConfig {
  // The DER certificates of the extra file, each already accepted by the TLS library; trusted
  // besides the system roots. Empty without a file.
  std::vector<std::string> extra_der;
};

// Reads and checks the CA file: "reading CA file {}: {}", "parsing CA file {}: {}",
// "CA file {} holds no certificates", "CA file {}: {}".
[[nodiscard]] Result<std::shared_ptr<const TlsClientConfig>> tls_client_config(const std::optional<std::string>& ca);

}  // namespace vek::sync
