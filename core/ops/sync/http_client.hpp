#pragma once
// One HTTP/1.1 client over libcurl: one easy handle, so that the requests of a transport reuse
// one connection and its TLS handshake. Connect time-out 30 s and no other; at most 5
// redirects, http and https only, the Authorization header never carried to another host, port
// or scheme; gzip accepted; proxies named by the environment ignored.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/ops/sync/tls.hpp"
#include "core/util/bytes.hpp"

namespace vek::sync {

inline constexpr std::size_t kErrorBodyLimit = 10 * 1024 * 1024;

struct HttpRequest {
  bool post = false;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<ByteView> body;
};

struct HttpReply {
  long status = 0;
  Bytes body;
};

class HttpClient {
 public:
  HttpClient(std::shared_ptr<const TlsClientConfig> tls, std::uint64_t reply_limit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A final status below 400 with its whole body; else the failure as one message: "{url}: HTTP
  // {status}: {body}" or the client's description, each with its hint, or "{url}: {error}" when
  // the body could not be read. `url` is shown without credentials.
  [[nodiscard]] Result<HttpReply> send(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::sync
