/*
 * Runs a local HTTP server for tests that answers with what a handler returns and keeps the
 * requests it parsed for later inspection. One thread accepts connections and starts a blocking
 * thread for each; that thread speaks HTTP/1.1 through Beast, or HTTP/2 through nghttp2 when the
 * TLS handshake chose it. Both paths record a request before the handler sees it, in one list
 * under a mutex. Teardown has a fixed order: stop accepting, shut the sockets down, join the
 * session threads. A helper makes short-lived certificates by running the openssl command.
 */
#include "tests/unit/support/http_test_server.hpp"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vek::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The server side of an HTTP/2 connection, synchronous on the session's thread: each complete
// request goes to the handler, and its reply is sent as the window allows.
struct H2Server {
  // One request and its reply. `sent` counts the bytes of `out` already handed to nghttp2, which
  // takes the body from here piece by piece, so the entry must last until the stream closes.
  struct Stream {
    SeenRequest req;
    std::string out;
    std::size_t sent = 0;
  };
  std::function<CannedReply(const SeenRequest&)> answer;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Stream> streams;
  // Set by respond() inside an nghttp2 callback, which cannot end the connection itself; run()
  // acts on both flags after its next round of sending.
  bool drop = false;
  bool close_after = false;

  ~H2Server() {
    if (session) nghttp2_session_del(session);
  }
  static H2Server& of(void* p) { return *static_cast<H2Server*>(p); }

  bool start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
          // Creates the stream's entry. Trailers arrive as another HEADERS category, so they do
          // not pass here; the later callbacks only look the entry up.
          if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST)
            of(u).streams[f->hd.stream_id].req.version = "2";
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl, const std::uint8_t* v,
               std::size_t vl, std::uint8_t, void* u) {
          auto it = of(u).streams.find(f->hd.stream_id);
          if (it == of(u).streams.end()) return 0;
          const std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
          if (name == ":method") it->second.req.method = value;
          else if (name == ":path") it->second.req.target = value;
          else if (name == ":authority") it->second.req.headers["host"] = value;
          else if (!name.starts_with(":")) it->second.req.headers[name] = value;
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t len, void* u) {
          auto it = of(u).streams.find(id);
          if (it != of(u).streams.end()) it->second.req.body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      // A request without a body ends on its HEADERS frame, one with a body on its last DATA
      // frame. By then the header and data callbacks have filled in the request.
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
        of(u).respond(f->hd.stream_id);
      return 0;
    });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, std::int32_t id, std::uint32_t,
                                                                   void* u) {
      of(u).streams.erase(id);
      return 0;
    });
    // nghttp2 copies the callbacks, so they can be deleted at once. It keeps `this` for the
    // callbacks, so the object must not move while the session lives.
    nghttp2_session_server_new(&session, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry settings{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
    // Only queued here; the first round of sending in run() puts it on the wire, ahead of any
    // reply.
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &settings, 1) == 0;
  }

  void respond(std::int32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    // Runs inside nghttp2_session_mem_recv on the session's thread, so a slow handler holds up the
    // other streams of this connection too.
    CannedReply r = answer(it->second.req);
    if (r.drop) {
      drop = true;
      return;
    }
    if (r.refuse_stream) {
      // Tells the client that the request was not processed and may be retried. The connection and
      // its other streams go on.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    for (std::size_t i = 0; i < r.repeat_body; ++i) it->second.out += r.body;
    // Taken after the repeats: body "ab" with repeat_body 3 gives "ababab" and length 6;
    // repeat_body 0 gives an empty body and length 0.
    const std::string status = std::to_string(r.status), length = std::to_string(it->second.out.size());
    std::vector<std::pair<std::string, std::string>> fields = {{":status", status}, {"content-length", length}};
    for (auto& [k, v] : r.headers) {
      std::string name = k;
      // HTTP/2 allows only lower-case field names.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      fields.emplace_back(name, v);
    }
    // These entries point into `fields`, which must stay unchanged until nghttp2_submit_response
    // has copied them.
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : fields)
      nv.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                    v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    // Called while run() sends, as often as the flow-control window needs. With 40000 bytes to
    // send and 16384 asked for each time, it gives 16384, 16384 and then 7232 with the end flag.
    // An empty body gives 0 bytes and the flag at once.
    provider.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source*, void* u) -> ssize_t {
      Stream& s = of(u).streams.at(id);
      const std::size_t n = std::min(length, s.out.size() - s.sent);
      std::memcpy(buf, s.out.data() + s.sent, n);
      s.sent += n;
      if (s.sent == s.out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(session, id, nv.data(), nv.size(), &provider);
    if (r.close_after) {
      close_after = true;
      // Naming this stream as the last one tells the client that higher-numbered streams were not
      // handled here.
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
    }
  }

  // The connection's loop: send what is queued, then block for more input. `Stream` here is the
  // transport, not the struct above.
  template <class Stream>
  void run(Stream& stream, std::function<void(const SeenRequest&)> record) {
    if (!start()) return;
    std::vector<char> buf(64 * 1024);
    // Wraps the handler so that a request is recorded before it is answered, even if the reply is
    // dropped. The wrapper refers to locals of run(), so `answer` must not be called after it
    // returns.
    auto seen = answer;
    answer = [&](const SeenRequest& r) {
      record(r);
      return seen(r);
    };
    for (;;) {
      beast::error_code ec;
      const std::uint8_t* data = nullptr;
      // The data belongs to nghttp2 and is valid only until the next call, so each piece is
      // written out before asking for another.
      for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) {
        asio::write(stream, asio::buffer(data, static_cast<std::size_t>(n)), ec);
        if (ec) return;
      }
      // Checked after sending, so a reply with close_after can go out first; a dropped request has
      // queued none.
      if (drop || (close_after && !nghttp2_session_want_write(session))) return;
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) return;
      const std::size_t n = stream.read_some(asio::buffer(buf), ec);
      if (ec) return;
      if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf.data()), n) < 0) return;
    }
  }
};

}  // namespace

struct TestServer::Impl {
  Handler handler;
  bool http2 = false;
  std::optional<asio::ssl::context> ssl;
  // Never run: all socket calls here block. It is declared before the acceptor and sockets because
  // they must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string address;
  std::thread accept_thread;
  // Guards seen, sessions, sockets and accepted. The handler is called without it, possibly from
  // several connections at once.
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;
  std::vector<std::thread> sessions;
  // Kept until the server is destroyed, so the destructor can shut down a socket whose session is
  // blocked in a read.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<bool> stopping{false};
  std::size_t accepted = 0;

  template <class Stream>
  void serve(Stream& stream) {
    // Outlives each request: a read may take in the start of the next one, which must not be lost.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 1 GiB; Beast's default limit would reject large uploads.
      parser.body_limit(1ULL << 30);
      beast::error_code ec;
      http::read(stream, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      SeenRequest s;
      s.version = "1.1";
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      for (auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.headers[name] = std::string(f.value());
      }
      s.body = req.body();
      {
        // The lock ends before the handler runs, so a handler may wait, or call requests(),
        // without a deadlock.
        std::lock_guard lock(mu);
        seen.push_back(s);
      }
      CannedReply r = handler(s);
      if (r.drop) return;
      // Sent byte for byte; status, headers and body are ignored, and the connection ends.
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
      // Needs the final body: it sets Content-Length from it, replacing one given in the reply's
      // headers.
      res.prepare_payload();
      // Follows the request alone, so a close through close_after comes unannounced to the client.
      res.keep_alive(req.keep_alive());
      http::write(stream, res, ec);
      if (ec || !req.keep_alive() || r.close_after) return;
    }
  }

  void session(std::shared_ptr<tcp::socket> sock) {
    beast::error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);  // HTTP/2's small frames must not wait
    if (ssl) {
      asio::ssl::stream<tcp::socket&> stream(*sock, *ssl);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      // The name is not null-terminated, hence the length check. Without an agreed protocol the
      // length is 0 and the session falls to HTTP/1.1.
      SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
      if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
        H2Server h2;
        // A copy for each connection: what the handler holds by value is not shared between them,
        // what it refers to is.
        h2.answer = handler;
        h2.run(stream, [this](const SeenRequest& r) {
          std::lock_guard lock(mu);
          seen.push_back(r);
        });
      } else {
        serve(stream);
      }
      stream.shutdown(ec);
    } else {
      serve(*sock);
    }
    beast::error_code ec;
    // Shut down but not closed, since the destructor may use the same socket from its own thread.
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }

  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*sock, ec);
      // The destructor's wake-up connection ends here, before it is counted.
      if (ec || stopping) return;
      std::lock_guard lock(mu);
      ++accepted;
      sockets.push_back(sock);
      sessions.emplace_back([this, sock] { session(sock); });
    }
  }
};

TestServer::TestServer(Handler handler, std::optional<TlsFiles> tls, std::string address, bool http2)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->address = address;
  impl_->http2 = http2;
  if (tls) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(tls->cert);
    impl_->ssl->use_private_key_file(tls->key, asio::ssl::context::pem);
    // "h2" when both sides offer it, else HTTP/1.1.
    SSL_CTX_set_alpn_select_cb(
        impl_->ssl->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void* h2) -> int {
          // ALPN's wire form, a length byte before each name: 3 bytes for h2 and 9 for http/1.1.
          // With the closing null the array has 13, so the full list is 12 long, and skipping h2
          // leaves 9.
          static constexpr unsigned char kOurs[] = "\x02h2\x08http/1.1";
          const unsigned char* ours = *static_cast<bool*>(h2) ? kOurs : kOurs + 3;
          const unsigned int ours_len = *static_cast<bool*>(h2) ? sizeof kOurs - 1 : sizeof kOurs - 4;
          // Our order decides. Without a common protocol the handshake still succeeds, with none
          // selected.
          if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, ours, ours_len, in, inlen) !=
              OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          return SSL_TLSEXT_ERR_OK;
        },
        &impl_->http2);
  }
  // Port 0 lets the system pick a free port, which port() reads back.
  tcp::endpoint ep(asio::ip::make_address(address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Listening starts before the constructor returns, so a client can connect at once, even if the
  // accept thread is not yet running.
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
  // Joined first, so no session can be added after the list is taken below.
  impl_->accept_thread.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    // Moved out so that the joins happen without the lock: a session still recording a request
    // needs it to finish.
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

// Makes a CA, then a server key and signing request, then the certificate signed by that CA. `dir`
// must exist; a failing command throws. Both certificates last 2 days.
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
  // Uses the files of all the steps before. The extension file is complete by now, as its
  // temporary stream closed at the end of its statement.
  run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -days 2 -extfile " +
      d + "ext.cnf -out " + d + "server.pem");
  return {d + "ca.pem", {d + "server.pem", d + "server.key"}};
}

}  // namespace vek::testing
