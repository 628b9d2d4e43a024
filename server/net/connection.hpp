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
#include "server/dispatch.hpp"
#include "server/request.hpp"
#include "server/types.hpp"

namespace vek::server::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Request bodies are held whole in memory until their work is done: all of them together stay
// under one budget, so many large bodies at once are refused (503) rather than exhausting memory.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  bool take(std::uint64_t n) {
    std::uint64_t used = used_.load();
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(std::uint64_t n) { used_ -= n; }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// Bytes taken from the budget, given back when the holder goes.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(BodyBudget& budget, std::uint64_t n) : budget_(&budget), n_(n) {}
  BudgetHold(BudgetHold&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), n_(o.n_) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::exchange(o.budget_, nullptr);
      n_ = o.n_;
    }
    return *this;
  }
  ~BudgetHold() { release(); }
  void add(std::uint64_t n) { n_ += n; }

 private:
  void release() {
    if (budget_) budget_->give(n_);
    budget_ = nullptr;
  }
  BodyBudget* budget_ = nullptr;
  std::uint64_t n_ = 0;
};

struct Shared {
  ServerConfig config;
  std::shared_ptr<ServerState> state;
  asio::thread_pool& pool;
  BodyBudget bodies;
  BodyBudget replies;  // the pieces of streamed replies under way
};

inline Reply server_busy() { return text_reply(503, "the server holds too many request bodies; try again later"); }
inline Reply replies_busy() { return text_reply(503, "the server is sending too many replies; try again later"); }

// Whether the endpoint's answer is streamed: such a request takes its piece of the reply budget
// before any work is done for it.
inline bool streamed_endpoint(Endpoint e) { return e == Endpoint::Fetch || e == Endpoint::Objects; }

// The next piece of a streamed reply, made on the pool; a crash of the work is an error.
asio::awaitable<std::expected<bool, std::string>> next_piece(Shared& shared, std::shared_ptr<BodySource> source,
                                                              std::vector<std::uint8_t>& out);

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
