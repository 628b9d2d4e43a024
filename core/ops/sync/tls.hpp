#pragma once
// The TLS trust of the HTTP client: the system's public roots, plus the certificates of an
// optional extra PEM file, never instead of them.
#include <memory>
#include <optional>
#include <string>

#include "core/error/error.hpp"

namespace vek::sync {

struct TlsClientConfig {
  // The PEM roots to trust when an extra file was given: the system bundle followed by the
  // file's certificates. None means the client's own defaults (the system roots).
  std::optional<std::string> ca_pem;
};

// Reads and checks the CA file: "reading CA file {}: {}", "parsing CA file {}: {}",
// "CA file {} holds no certificates", "CA file {}: {}".
[[nodiscard]] Result<std::shared_ptr<const TlsClientConfig>> tls_client_config(const std::optional<std::string>& ca);

}  // namespace vek::sync
