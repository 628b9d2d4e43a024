// HTTP/1.1 over Beast: one request after another on a kept-alive connection, each under
// deadlines, so that a client that stops sending, or sends a byte now and then, loses the
// connection instead of holding it.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "server/dispatch.hpp"
#include "server/net/connection.hpp"

namespace vek::server::net {

namespace http = beast::http;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;

Headers headers_of(const http::request_parser<http::string_body>& parser) {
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
    http::request_parser<http::string_body> parser;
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
    BudgetHold held;
    if (!parser.is_done()) {
      std::uint64_t reserve = declared.value_or(limit);
      if (!shared.bodies.take(reserve)) {
        co_await write_reply(stream, config, server_busy(), version, false, head);
        co_return;
      }
      held = BudgetHold(shared.bodies, reserve);
      if (const std::string* expect = find_header(headers, "expect"); expect && beast::iequals(*expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        beast::get_lowest_layer(stream).expires_after(config.read_timeout);
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      parser.body_limit(limit);
      beast::get_lowest_layer(stream).expires_after(transfer_deadline(config.read_timeout, declared.value_or(limit)));
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        co_await write_reply(stream, config, body_too_large(), version, false, head);
        co_return;
      }
      if (ec) co_return;
    }
    bool keep_alive = parser.get().keep_alive();
    Reply reply;
    if (auto* r = std::get_if<Reply>(&decision)) {
      reply = std::move(*r);
    } else {
      beast::get_lowest_layer(stream).expires_never();
      reply = co_await run_job(shared, std::move(std::get<Job>(decision)), std::move(headers),
                               std::move(parser.get().body()));
    }
    if (!co_await write_reply(stream, config, reply, version, keep_alive, head) || !keep_alive) co_return;
  }
}

template asio::awaitable<void> serve_http1<PlainStream>(PlainStream&, Shared&, beast::flat_buffer);
template asio::awaitable<void> serve_http1<TlsStream>(TlsStream&, Shared&, beast::flat_buffer);

}  // namespace vek::server::net
