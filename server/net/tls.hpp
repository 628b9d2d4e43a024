#pragma once
// The server's TLS settings from two PEM files: the certificate chain and its one private key.
#include <openssl/ssl.h>

#include <expected>
#include <filesystem>
#include <string>

namespace vek::server {

// A context for TLS 1.2 and 1.3 that offers ALPN "h2" then "http/1.1", or the reason it could
// not be made ("failed to read from file `PATH`: ...", "failed to parse certificate", ...).
// The caller owns the context.
[[nodiscard]] std::expected<SSL_CTX*, std::string> load_tls(const std::filesystem::path& cert,
                                                            const std::filesystem::path& key);

}  // namespace vek::server
