#pragma once
// One HTTP client over Boost.Beast and OpenSSL, synchronous, on the calling thread: one
// kept-alive connection serves the requests of a transport, with its TLS handshake (made again
// once when the server closed it while idle). HTTP/1.1, or HTTP/2 where a TLS server picks it
// by ALPN. Connect time-out 30 s (the TLS handshake included); after that a request or its
// reply that stalls (see `Pace`) ends it. At most 5 redirects, http and https only, the
// Authorization header never carried to another host, port or scheme; gzip asked for and
// decoded within the reply limit; proxies named by the environment ignored. TLS 1.2 at least,
// with SNI and the server's host name checked against the system roots plus the extra
// certificates of `TlsClientConfig`. The TLS library is set up by the first https request,
// never at start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/ops/sync/tls.hpp"
#include "core/util/bytes.hpp"

namespace vek::sync {

inline constexpr std::size_t kErrorBodyLimit = 10 * 1024 * 1024;
inline constexpr int kMaxRedirects = 5;
inline constexpr std::chrono::seconds kDefaultStall{120};

// How the client meets a server beyond the TLS trust.
struct HttpOptions {
  // A request or reply that moves too little for this long ends with an error (`Pace`).
  std::chrono::seconds stall = kDefaultStall;
  // HTTP/2 offered by ALPN to a TLS server besides HTTP/1.1; plain http is always HTTP/1.1.
  bool http2 = true;
};

// The options as the environment sets them: `VEK_HTTP_TIMEOUT`, the stall time in whole seconds
// (at least 1), and `VEK_HTTP_VERSION`, "1.1" (HTTP/1.1 only) or "2" (offered, the default).
[[nodiscard]] Result<HttpOptions> http_options_from_environment();

// A request body made while it is sent, for one too large to hold: sent chunked over HTTP/1.1,
// as DATA frames over HTTP/2, with no length declared. A request sent once more (on a new
// connection, or to where a redirect points) starts its body again with `restart`.
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  [[nodiscard]] virtual Result<void> restart() = 0;
  // Appends about `want` more bytes to `out`; false once the body is complete.
  [[nodiscard]] virtual Result<bool> next(Bytes& out, std::size_t want) = 0;
};

struct HttpRequest {
  bool post = false;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<ByteView> body;      // sent from the caller's buffer, not copied
  BodyProducer* produce = nullptr;   // instead of `body`: made as it is sent
  // A tighter cap on the reply's body than the client's, for an answer that is always small.
  std::optional<std::uint64_t> reply_limit;
};

struct HttpReply {
  long status = 0;
  Bytes body;
};

class HttpClient {
 public:
  HttpClient(std::shared_ptr<const TlsClientConfig> tls, std::uint64_t reply_limit, HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A final status below 400 with its whole body; else the failure as one message: "{url}: HTTP
  // {status}: {body}" or the client's description, each with its hint, or "{url}: {error}" when
  // the body could not be read. `url` is shown without credentials.
  [[nodiscard]] Result<HttpReply> send(const HttpRequest& request);
  // `send`, a successful reply's body handed to `consume` a piece at a time as it arrives
  // (decoded when compressed) instead of gathered: no size bound applies, since nothing is held.
  // `consume` returning false stops the reading; the reply's body in the result is empty.
  using BodyConsumer = std::function<bool(ByteView)>;
  [[nodiscard]] Result<HttpReply> send_streamed(const HttpRequest& request, const BodyConsumer& consume);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::sync
