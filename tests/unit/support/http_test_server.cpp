#include "tests/unit/support/http_test_server.hpp"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vek::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct TestServer::Impl {
  Handler handler;
  std::optional<asio::ssl::context> ssl;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string address;
  std::thread accept_thread;
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;
  std::vector<std::thread> sessions;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<bool> stopping{false};
  std::size_t accepted = 0;

  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1ULL << 30);
      beast::error_code ec;
      http::read(stream, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      SeenRequest s;
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      for (auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.headers[name] = std::string(f.value());
      }
      s.body = req.body();
      {
        std::lock_guard lock(mu);
        seen.push_back(s);
      }
      CannedReply r = handler(s);
      if (r.drop) return;
      if (r.raw) {
        asio::write(stream, asio::buffer(*r.raw), ec);
        return;
      }
      std::string body;
      body.reserve(r.body.size() * r.repeat_body);
      for (std::size_t i = 0; i < r.repeat_body; ++i) body += r.body;
      http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
      for (auto& [k, v] : r.headers) res.set(k, v);
      res.body() = std::move(body);
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(stream, res, ec);
      if (ec || !req.keep_alive() || r.close_after) return;
    }
  }

  void session(std::shared_ptr<tcp::socket> sock) {
    if (ssl) {
      asio::ssl::stream<tcp::socket&> stream(*sock, *ssl);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      serve(stream);
      stream.shutdown(ec);
    } else {
      serve(*sock);
    }
    beast::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }

  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*sock, ec);
      if (ec || stopping) return;
      std::lock_guard lock(mu);
      ++accepted;
      sockets.push_back(sock);
      sessions.emplace_back([this, sock] { session(sock); });
    }
  }
};

TestServer::TestServer(Handler handler, std::optional<TlsFiles> tls, std::string address)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->address = address;
  if (tls) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(tls->cert);
    impl_->ssl->use_private_key_file(tls->key, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

TestServer::~TestServer() {
  impl_->stopping = true;
  beast::error_code ec;
  // Wakes the blocked accept with a connection of our own, then closes every session's socket.
  {
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    sessions = std::move(impl_->sessions);
  }
  for (auto& t : sessions) t.join();
  impl_->acceptor.close(ec);
}

unsigned short TestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestServer::url(const std::string& host) const {
  return std::string(impl_->ssl ? "https://" : "http://") + (host.empty() ? impl_->address : host) + ":" +
         std::to_string(port());
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t TestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

PrivateCa make_private_ca(const std::string& dir) {
  auto run = [](const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  };
  const std::string d = dir + "/";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=vek-test-ca -keyout " +
      d + "ca.key -out " + d + "ca.pem");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " + d +
      "server.key -out " + d + "server.csr");
  // Written here, not by the shell: run() sends the command's output to /dev/null. The
  // certificate must name the address: a client checks an address against these names only.
  std::ofstream(d + "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -days 2 -extfile " +
      d + "ext.cnf -out " + d + "server.pem");
  return {d + "ca.pem", {d + "server.pem", d + "server.key"}};
}

}  // namespace vek::testing
