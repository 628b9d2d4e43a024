/*
 * Listens on a given socket and carries each accepted connection to its end, on io threads, with
 * repository work sent to a separate thread pool. The accept loop caps the number of open
 * connections and starts a coroutine for each on its own strand, which does the TLS handshake if
 * there is one, chooses HTTP/2 or HTTP/1 and hands over the stream. The protocol code comes back
 * here through run_job and next_piece, which run the blocking part on the pool and resume the
 * caller on its own executor. The Shared object, with the configuration, state and byte budgets,
 * is used by all connections and lives in serve until the threads have been joined.
 */
#include "server/net/serve.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/dispatch.hpp"
#include "server/log.hpp"
#include "server/net/connection.hpp"
#include "server/net/tls.hpp"

namespace vek::server {

namespace net {

using tcp = asio::ip::tcp;

namespace {

// A plain function, not a capturing lambda: g++ 12 frees a coroutine lambda's captures twice.
asio::awaitable<Reply> work(std::shared_ptr<ServerState> state, Job job, Headers headers, std::string body) {
  co_return finish(job, dispatch(*state, job.name, job.endpoint, body, job.repo_id, headers));
}

}  // namespace

asio::awaitable<Reply> run_job(Shared& shared, Job job, Headers headers, std::string body) {
  // The job is moved into the pool's coroutine, so a copy is kept to build the reply if that work
  // throws.
  Job copy = job;
  std::string failure;
  try {
    co_return co_await asio::co_spawn(shared.pool, work(shared.state, std::move(job), std::move(headers), std::move(body)),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return crashed(copy, failure);
}

namespace {

// The pointer leads to a vector of the awaiting caller, which stays suspended until this has
// finished, so the two never touch it at once.
asio::awaitable<std::expected<bool, std::string>> produce(std::shared_ptr<BodySource> source,
                                                           std::vector<std::uint8_t>* out) {
  co_return source->next(*out, kReplyPiece);
}

}  // namespace

// Yields true while more pieces follow and false with the last one. An error reported by the
// source passes through unchanged; an exception becomes an error too, so the caller has one
// failure path.
asio::awaitable<std::expected<bool, std::string>> next_piece(Shared& shared, std::shared_ptr<BodySource> source,
                                                              std::vector<std::uint8_t>& out) {
  std::string failure;
  try {
    co_return co_await asio::co_spawn(shared.pool, produce(std::move(source), &out), asio::use_awaitable);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return std::unexpected("the repository work stopped abnormally: " + failure);
}

namespace {

// Reads until the bytes either are the HTTP/2 preface or cannot become it.
template <class Stream>
asio::awaitable<std::optional<std::string>> sniff(Stream& stream, std::chrono::seconds timeout) {
  std::string got;
  char buf[64];
  // Set once, before the loop: a client sending one byte at a time gets no extra time with each
  // byte.
  beast::get_lowest_layer(stream).expires_after(timeout);
  // "GET" ends the loop after one read, as no preface begins with G; a lone "P" could still become
  // "PRI" and reads on. Each read asks only for the bytes still lacking, so nothing beyond the
  // preface is taken.
  while (got.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(got)) {
    beast::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf, kHttp2Preface.size() - got.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    got.append(buf, n);
  }
  co_return got;
}

template <class Stream>
asio::awaitable<void> speak(Stream& stream, Shared& shared, bool alpn_h2) {
  if (alpn_h2) co_return co_await serve_http2(stream, shared, std::string());
  auto first = co_await sniff(stream, shared.config.read_timeout);
  if (!first) co_return;
  if (*first == kHttp2Preface) co_return co_await serve_http2(stream, shared, std::move(*first));
  // The sniffed bytes are already off the socket, so they go to the HTTP/1 reader as the start of
  // its buffer; otherwise the request would lose its first characters.
  beast::flat_buffer buffer;
  auto room = buffer.prepare(first->size());
  std::memcpy(room.data(), first->data(), first->size());
  buffer.commit(first->size());
  co_await serve_http1(stream, shared, std::move(buffer));
}

// Gives back the place counted by accept_loop however the connection's coroutine ends, by return
// or by exception.
struct Slot {
  std::atomic<std::size_t>& count;
  ~Slot() { --count; }
};

asio::awaitable<void> connection(tcp::socket socket, Shared& shared, asio::ssl::context* tls,
                                 std::atomic<std::size_t>& open) {
  Slot slot{open};
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!tls) {
    PlainStream stream(std::move(socket));
    co_await speak(stream, shared, false);
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  TlsStream stream(std::move(socket), *tls);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  beast::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  // With no protocol negotiated the length is 0, and the test stops before memcmp sees a null
  // pointer.
  bool h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
  co_await speak(stream, shared, h2);
  // The shutdown waits for the peer's answer, so it needs a fresh deadline: the HTTP/2 session
  // switches the stream's time-outs off.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
}

bool passing_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::connection_reset ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

asio::awaitable<beast::error_code> accept_loop(tcp::acceptor& acceptor, Shared& shared, asio::ssl::context* tls) {
  std::atomic<std::size_t> open{0};
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    beast::error_code ec;
    // Several threads run the io_context. The strand keeps one connection's handlers from running
    // at the same time, which lets its session go without locks.
    auto executor = asio::make_strand(acceptor.get_executor());
    tcp::socket socket(executor);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!passing_accept_error(ec)) co_return ec;
      // Out of descriptors or memory: let the open connections finish some work first.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (open.load() >= shared.config.max_connections) {
      socket.close(ec);  // over the cap: refused at once rather than queued without bound
      continue;
    }
    // Counted before the coroutine starts, so the next accept already sees it. Only this loop adds
    // to the count, so the cap cannot be overshot between test and increment.
    ++open;
    asio::co_spawn(executor, connection(std::move(socket), shared, tls, open), asio::detached);
  }
}

void raise_descriptor_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

}  // namespace net

// Takes ownership of the listener, even when it fails early. Blocks while serving and returns only
// with an error.
std::expected<void, IoError> serve(int listener, ServerConfig config) {
  using namespace net;
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{listener};

  std::unique_ptr<asio::ssl::context> tls;
  if (config.tls) {
    auto ctx = load_tls(config.tls->first, config.tls->second);
    if (!ctx) return std::unexpected(IoError::other("loading TLS files: " + ctx.error()));
    tls = std::make_unique<asio::ssl::context>(*ctx);
  }
  raise_descriptor_limit();

  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // A configured count wins; otherwise four per processor within 8 to 64: 1 processor gives 8, 4
  // give 16, 32 give 64.
  std::size_t workers = config.workers ? config.workers : std::clamp<std::size_t>(cpus * 4, 8, 64);
  asio::io_context io{static_cast<int>(cpus)};
  asio::thread_pool pool(workers);

  struct sockaddr_storage addr {};
  socklen_t alen = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) return std::unexpected(IoError::from_errno(errno));
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  closer.fd = -1;  // the acceptor owns it now
  acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));

  auto state = std::make_shared<ServerState>();
  ServerState* raw = state.get();  // the back end lives inside the state it points to
  state->backend = std::make_unique<DirectoryBackend>(
      config.root, config.tokens, [raw](std::string_view name) { return repo_lock(*raw, name); }, config.repo_options);
  // Room for one push of the largest size and plenty of ordinary requests beside it.
  std::uint64_t budget = config.max_push_bytes + 256 * kBodyLimit;
  // A streamed reply takes a whole piece from this budget before it starts, so a smaller budget
  // would refuse every one.
  std::uint64_t reply_budget = std::max<std::uint64_t>(config.reply_budget, kReplyPiece);
  Shared shared{std::move(config), state, pool, BodyBudget(budget), BodyBudget(reply_budget)};

  beast::error_code ended;
  // An exception leaves the error code empty, hence the substitute. Stopping the context makes run
  // return in every thread.
  asio::co_spawn(io, accept_loop(acceptor, shared, tls.get()), [&](std::exception_ptr, beast::error_code e) {
    ended = e ? e : asio::error::operation_aborted;
    io.stop();
  });
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs the context too.
  for (unsigned i = 1; i < cpus; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  pool.join();
  return std::unexpected(IoError::from_errno(ended.value() ? ended.value() : EIO));
}

}  // namespace vek::server
