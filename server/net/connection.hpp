#pragma once
// What the listener and the two protocol engines share: the server's settings and state, the
// pool for repository work, and the engines' entry points for both kinds of stream. Included by
// the three files that run connections only, so Beast's templates are built in few places.
#include <atomic>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "server/backend.hpp"
#include "server/request.hpp"
#include "server/types.hpp"

namespace vek::server::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Shared {
  ServerConfig config;
  std::shared_ptr<ServerState> state;
  asio::thread_pool& pool;
};

// The work of one checked request on the pool; its reply (a crash of the work becomes a 500).
asio::awaitable<Reply> run_job(Shared& shared, Job job, Headers headers, std::string body);

// The two protocols over one connection; `buffer` holds bytes already read from it.
template <class Stream>
asio::awaitable<void> serve_http1(Stream& stream, Shared& shared, beast::flat_buffer buffer);
template <class Stream>
asio::awaitable<void> serve_http2(Stream& stream, Shared& shared, std::string initial);

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Time to send `bytes` at the slowest rate still counted as progress (64 KiB/s) after `base`.
inline std::chrono::seconds transfer_deadline(std::chrono::seconds base, std::uint64_t bytes) {
  return base + std::chrono::seconds(bytes / 65536);
}

}  // namespace vek::server::net
