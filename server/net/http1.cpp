// HTTP/1.1 over Beast: one request after another on a kept-alive connection, each under
// deadlines, so that a client that stops sending, or sends a byte now and then, loses the
// connection instead of holding it.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "server/dispatch.hpp"
#include "server/log.hpp"
#include "server/net/connection.hpp"

namespace vek::server::net {

namespace http = beast::http;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;

Headers headers_of(const http::request_parser<http::buffer_body>& parser) {
  Headers out;
  for (const auto& f : parser.get()) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

template <class Stream>
asio::awaitable<bool> write_reply(Stream& stream, const ServerConfig& config, const Reply& reply, unsigned version,
                                  bool keep_alive, bool head) {
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_after(transfer_deadline(config.read_timeout, reply.body.size()));
  if (head) {
    http::response<http::empty_body> res{http::status(reply.status), version};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    res.content_length(reply.body.size());
    res.keep_alive(keep_alive);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    http::response<http::string_body> res{http::status(reply.status), version};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    res.body() = reply.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec;
}

// A streamed reply, a chunk per piece as the pool makes it. False when the connection cannot go
// on: the client stopped taking the reply, or the body could not be finished (then the last
// chunk is never sent, so the client sees the reply cut short).
template <class Stream>
asio::awaitable<bool> write_streamed(Stream& stream, Shared& shared, const Reply& reply, unsigned version,
                                     bool keep_alive) {
  const ServerConfig& config = shared.config;
  const bool chunked = version >= 11;
  http::response<http::empty_body> res{http::status(reply.status), version};
  res.set(http::field::content_type, reply.content_type);
  res.keep_alive(keep_alive && chunked);
  if (chunked) res.chunked(true);
  http::response_serializer<http::empty_body> head{res};
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_after(config.read_timeout);
  co_await http::async_write_header(stream, head, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  std::vector<std::uint8_t> piece;
  for (;;) {
    piece.clear();
    beast::get_lowest_layer(stream).expires_never();
    auto more = co_await next_piece(shared, reply.stream, piece);
    if (!more) {
      log_line("500: " + reply.stream->label + ": " + more.error());
      co_return false;
    }
    if (!piece.empty()) {
      beast::get_lowest_layer(stream).expires_after(transfer_deadline(config.read_timeout, piece.size()));
      if (chunked)
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)),
                                   asio::redirect_error(asio::use_awaitable, ec));
      else
        co_await asio::async_write(stream, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    if (!*more) break;
  }
  if (!chunked) co_return false;
  beast::get_lowest_layer(stream).expires_after(config.read_timeout);
  co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

enum class BodyRead { Whole, TooLarge, Busy, Stopped };

// Reads a request's body as it arrives. The budget is taken for the bytes that came, never for
// the length the head declared; a body that brings nothing for the read time, or falls behind
// the slowest rate still counted as progress, ends the request (its budget goes with `held`).
template <class Stream>
asio::awaitable<BodyRead> read_body(Stream& stream, beast::flat_buffer& buffer,
                                    http::request_parser<http::buffer_body>& parser, Shared& shared, std::string& body,
                                    BudgetHold& held) {
  const ServerConfig& config = shared.config;
  const auto started = std::chrono::steady_clock::now();
  std::vector<char> piece(64 * 1024);
  while (!parser.is_done()) {
    auto allowed = started + transfer_deadline(config.read_timeout, body.size());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(allowed - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return BodyRead::Stopped;
    beast::get_lowest_layer(stream).expires_after(
        std::min<std::chrono::milliseconds>(left, std::chrono::duration_cast<std::chrono::milliseconds>(config.read_timeout)));
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    beast::error_code ec;
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    std::size_t got = piece.size() - parser.get().body().size;
    if (got > 0) {
      if (!shared.bodies.take(got)) co_return BodyRead::Busy;
      held.add(got);
      body.append(piece.data(), got);
    }
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::body_limit) co_return BodyRead::TooLarge;
    if (ec) co_return BodyRead::Stopped;
  }
  co_return BodyRead::Whole;
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http1(Stream& stream, Shared& shared, beast::flat_buffer buffer) {
  const ServerConfig& config = shared.config;
  for (bool first = true;; first = false) {
    beast::error_code ec;
    // Between requests the connection may rest for the idle time; once a request has begun, its
    // head must arrive within the read time.
    if (buffer.size() == 0) {
      beast::get_lowest_layer(stream).expires_after(first ? config.read_timeout : config.idle_timeout);
      std::size_t n = co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buffer.commit(n);
    }
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // Checked again once the target is known: push may carry more than the other endpoints.
    parser.body_limit(std::max(config.max_push_bytes, kBodyLimit));
    beast::get_lowest_layer(stream).expires_after(config.read_timeout);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      co_await write_reply(stream, config, body_too_large(), 11, false, false);
      co_return;
    }
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
          ec != asio::error::operation_aborted)
        co_await write_reply(stream, config, text_reply(400, "malformed request: " + ec.message()), 11, false, false);
      co_return;
    }
    const auto& req = parser.get();
    unsigned version = req.version();
    bool head = req.method() == http::verb::head;
    std::string target(req.target());
    std::string method(req.method_string());
    Headers headers = headers_of(parser);
    std::uint64_t limit = body_limit(target, config.max_push_bytes);
    auto declared = parser.content_length();
    if (declared && *declared > limit) {
      co_await write_reply(stream, config, body_too_large(), version, false, head);
      co_return;
    }
    auto decision = check_request(*shared.state->backend, method, target, headers);
    // A refused push leaves its body unread: the connection closes after the reply.
    if (auto* r = std::get_if<Reply>(&decision); r && r->status == 401) {
      co_await write_reply(stream, config, *r, version, false, head);
      co_return;
    }
    std::string body;
    BudgetHold held(shared.bodies, 0);
    if (!parser.is_done()) {
      if (const std::string* expect = find_header(headers, "expect"); expect && beast::iequals(*expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        beast::get_lowest_layer(stream).expires_after(config.read_timeout);
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      parser.body_limit(limit);
      auto outcome = co_await read_body(stream, buffer, parser, shared, body, held);
      if (outcome == BodyRead::TooLarge) co_await write_reply(stream, config, body_too_large(), version, false, head);
      if (outcome == BodyRead::Busy) co_await write_reply(stream, config, server_busy(), version, false, head);
      if (outcome != BodyRead::Whole) co_return;
    }
    bool keep_alive = parser.get().keep_alive();
    Reply reply;
    if (auto* r = std::get_if<Reply>(&decision)) {
      reply = std::move(*r);
    } else {
      Job& job = std::get<Job>(decision);
      // A streamed answer holds its piece of the reply budget from before its work to its end.
      BudgetHold piece_held;
      if (streamed_endpoint(job.endpoint)) {
        if (!shared.replies.take(kReplyPiece)) {
          co_await write_reply(stream, config, replies_busy(), version, false, head);
          co_return;
        }
        piece_held = BudgetHold(shared.replies, kReplyPiece);
      }
      beast::get_lowest_layer(stream).expires_never();
      reply = co_await run_job(shared, std::move(job), std::move(headers), std::move(body));
      held = BudgetHold();
      if (reply.stream) {
        if (!co_await write_streamed(stream, shared, reply, version, keep_alive) || !keep_alive) co_return;
        continue;
      }
    }
    if (!co_await write_reply(stream, config, reply, version, keep_alive, head) || !keep_alive) co_return;
  }
}

template asio::awaitable<void> serve_http1<PlainStream>(PlainStream&, Shared&, beast::flat_buffer);
template asio::awaitable<void> serve_http1<TlsStream>(TlsStream&, Shared&, beast::flat_buffer);

}  // namespace vek::server::net
