#pragma once
// The sync server's run: from a bound listening socket to serving every connection, HTTP/1.1
// and HTTP/2, plain or over TLS, until the accepting loop fails.
#include <expected>

#include "core/error/io_error.hpp"
#include "server/types.hpp"

namespace vek::server {

// Takes the listening socket (blocking, bound, listening) and closes it when it returns; it
// returns only with an error, such as TLS files that do not load ("loading TLS files: ...").
[[nodiscard]] std::expected<void, IoError> serve(int listener, ServerConfig config);

}  // namespace vek::server
