#include "core/ops/sync/http_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <limits>

#include "core/ops/sync/hint.hpp"
#include "core/ops/sync/http2_client.hpp"
#include "core/ops/sync/http_pace.hpp"
#include "core/ops/sync/url.hpp"

namespace vek::sync {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr std::size_t kHeaderLimit = 256 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// A produced body goes out in chunks of about this much.
constexpr std::size_t kProducedPiece = 256 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with_name(std::string_view header, std::string_view name) {
  return header.size() > name.size() && header[name.size()] == ':' && lower(header.substr(0, name.size())) == name;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kDigits[(v >> shift) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Where one request goes, taken apart.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, IPv6 without brackets
  std::uint16_t port = 0;
  std::string host_header;           // the Host header's value
  std::string path;                  // path and query, at least "/"
  std::optional<std::string> basic;  // "user:password" written in the URL, decoded

  bool same_origin(const Target& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
  std::string origin() const { return scheme + "://" + host_header; }
  std::string host_port() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

// None for anything but a well-formed http(s) URL. Controls anywhere would let the URL add to
// the request's head; a blank or a byte beyond ASCII in the path is sent percent-encoded.
std::optional<Target> parse_target(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  auto parsed = parse_http_url(url);
  if (!parsed) return std::nullopt;
  Target t;
  t.scheme = parsed->scheme;
  t.host = parsed->host;
  if (t.host.find_first_of(" \\/?#@[]") != std::string::npos) return std::nullopt;
  const std::uint16_t fallback = t.scheme == "https" ? 443 : 80;
  if (parsed->port.empty()) {
    t.port = fallback;
  } else {
    if (parsed->port.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (char c : parsed->port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return std::nullopt;
    t.port = static_cast<std::uint16_t>(n);
  }
  t.host_header = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != fallback) t.host_header += ":" + std::to_string(t.port);

  const std::size_t start = url.find("://") + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) t.basic = percent_decoded(authority.substr(0, at));
  std::string_view rest = url.substr(end);
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest.front() == '?') t.path = "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : rest) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ' || b >= 0x80) {
      t.path += '%';
      t.path += kHex[b >> 4];
      t.path += kHex[b & 15];
    } else {
      t.path += c;
    }
  }
  return t;
}

// A redirect's Location against the URL that answered with it.
std::string resolve_location(const Target& from, std::string_view loc) {
  while (!loc.empty() && (loc.front() == ' ' || loc.front() == '\t')) loc.remove_prefix(1);
  while (!loc.empty() && (loc.back() == ' ' || loc.back() == '\t')) loc.remove_suffix(1);
  const std::size_t colon = loc.find(':');
  if (colon != std::string_view::npos && colon > 0 && loc.find_first_of("/?#") > colon) {
    bool scheme = true;
    for (char c : loc.substr(0, colon))
      scheme = scheme && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '-' || c == '.');
    if (scheme) return std::string(loc);
  }
  if (loc.starts_with("//")) return from.scheme + ":" + std::string(loc);
  if (loc.starts_with('/')) return from.origin() + std::string(loc);
  const std::string path = from.path.substr(0, from.path.find('?'));
  if (loc.empty() || loc.starts_with('?')) return from.origin() + path + std::string(loc);
  return from.origin() + path.substr(0, path.rfind('/') + 1) + std::string(loc);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The reply's body as it arrives: decoded when compressed, and counted after decoding, so that
// nothing is sized from what the peer announced.
class Sink {
 public:
  explicit Sink(std::uint64_t limit) : limit_(limit) {}
  ~Sink() {
    if (inflating_) inflateEnd(&z_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Takes the Content-Encoding; false for one this client did not ask for.
  bool set_encoding(std::string_view encoding) {
    const std::string e = lower(encoding);
    if (e.empty() || e == "identity") return true;
    if (e != "gzip" && e != "x-gzip" && e != "deflate") return false;
    // 32: the zlib or gzip header, whichever comes.
    if (inflateInit2(&z_, 15 + 32) != Z_OK) return false;
    inflating_ = true;
    return true;
  }

  // The body goes to `consume` as it comes, with no limit, instead of being gathered.
  void stream_to(const HttpClient::BodyConsumer* consume) { consume_ = consume; }
  bool stopped() const { return stopped_; }

  // False once the body is over the limit or does not decode.
  bool put(const char* data, std::size_t n) {
    if (!inflating_) return append(reinterpret_cast<const std::uint8_t*>(data), n);
    if (ended_ || n == 0) return true;  // whatever follows the compressed stream is not the body
    seen_input_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    std::array<std::uint8_t, kChunk> out;
    do {
      z_.next_out = out.data();
      z_.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t produced = out.size() - z_.avail_out;
      if (!append(out.data(), produced)) return false;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR && produced == 0) break;  // wants more input
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        corrupt_ = std::string("the compressed reply does not decode: ") + (z_.msg ? z_.msg : "corrupt data");
        return false;
      }
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    return true;
  }

  // The body's end: a compressed one must have ended too.
  void finish() {
    if (inflating_ && seen_input_ && !ended_ && !corrupt_) corrupt_ = "the compressed reply ends early";
  }

  bool over() const { return over_; }
  std::uint64_t limit() const { return limit_; }
  const std::optional<std::string>& corrupt() const { return corrupt_; }
  Bytes take() { return std::move(body_); }

 private:
  bool append(const std::uint8_t* data, std::size_t n) {
    if (consume_) {
      if (n == 0 || (*consume_)(ByteView(data, n))) return true;
      stopped_ = true;
      return false;
    }
    if (body_.size() + n > limit_) {
      over_ = true;
      return false;
    }
    body_.insert(body_.end(), data, data + n);
    return true;
  }

  std::uint64_t limit_;
  Bytes body_;
  const HttpClient::BodyConsumer* consume_ = nullptr;
  bool stopped_ = false;
  bool over_ = false;
  std::optional<std::string> corrupt_;
  z_stream z_{};
  bool inflating_ = false;
  bool ended_ = false;
  bool seen_input_ = false;
};

// One open connection to one origin.
struct Connection {
  Target where;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> secure;
  std::unique_ptr<Http2Session> h2;  // when the TLS server picked HTTP/2
  beast::flat_buffer buffer;
  int requests = 0;

  beast::tcp_stream& tcp() { return secure ? secure->next_layer() : *plain; }
  template <class F>
  void with_stream(F&& f) {
    if (secure) f(*secure);
    else f(*plain);
  }
};

// Whether the server closed an idle connection (or sent what no request asked for), seen
// without blocking: such a connection is replaced before a request is written to it.
bool gone_while_idle(Connection& c) {
  if (!c.secure && c.buffer.size() > 0) return true;
  pollfd p{c.tcp().socket().native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  // TLS may send records of its own (session tickets) between requests; plain HTTP may not.
  return !c.secure;
}

// A request on its way: the method, the headers as (name, value) and the body.
struct Outgoing {
  bool post = false;
  std::vector<std::pair<std::string, std::string>> headers;
  ByteView body;
  BodyProducer* produce = nullptr;  // instead of `body`
  std::uint64_t reply_limit = 0;
  const HttpClient::BodyConsumer* consume = nullptr;  // a successful reply's body goes here as it comes
};

std::string h1_head(const Target& t, const Outgoing& o) {
  std::string head = std::string(o.post ? "POST " : "GET ") + t.path + " HTTP/1.1\r\nHost: " + t.host_header +
                     "\r\nAccept-Encoding: gzip\r\n";
  for (const auto& [name, value] : o.headers) head += name + ": " + value + "\r\n";
  if (o.post && o.produce) head += "Transfer-Encoding: chunked\r\n";
  else if (o.post) head += "Content-Length: " + std::to_string(o.body.size()) + "\r\n";
  return head + "\r\n";
}

// The same request in HTTP/2's form: the head's first line and Host become pseudo-headers, names
// go to lower case, and what names the connection rather than the request is left out.
Http2Request h2_request(const Target& t, const Outgoing& o) {
  Http2Request r;
  r.method = o.post ? "POST" : "GET";
  r.scheme = t.scheme;
  r.authority = t.host_header;
  r.path = t.path;
  r.headers.emplace_back("accept-encoding", "gzip");
  for (const auto& [name, value] : o.headers) {
    const std::string n = lower(name);
    if (n == "host" || n == "connection" || n == "keep-alive" || n == "proxy-connection" ||
        n == "transfer-encoding" || n == "upgrade" || n == "te")
      continue;
    r.headers.emplace_back(n, value);
  }
  if (o.post && o.produce) {
    r.produce = [p = o.produce](Bytes& out, std::size_t want) -> std::expected<bool, std::string> {
      auto more = p->next(out, want);
      if (!more) return std::unexpected("making the request's body: " + more.error().to_string());
      return *more;
    };
  } else if (o.post) {
    r.headers.emplace_back("content-length", std::to_string(o.body.size()));
    r.body = o.body;
  }
  return r;
}

// What one request on one connection brought.
struct Answer {
  int status = 0;
  std::string location;
  Bytes body;
  bool over = false;
  bool stopped = false;                   // the consumer of a streamed body stopped it
  std::uint64_t limit = 0;                // the cap the body was held to
  std::optional<std::string> read_error;  // the body could not be read whole
};

}  // namespace

struct HttpClient::Impl {
  std::shared_ptr<const TlsClientConfig> tls;
  std::uint64_t reply_limit = 0;
  HttpOptions options;
  asio::io_context io{1};
  std::optional<asio::ssl::context> ssl;
  std::unique_ptr<Connection> conn;

  // The TLS settings, made by the first https connection: a command that never sends one
  // never sets up the TLS library.
  std::expected<void, std::string> ssl_context() {
    if (ssl) return {};
    try {
      ssl.emplace(asio::ssl::context::tls_client);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("setting up TLS: ") + e.what());
    }
    SSL_CTX* ctx = ssl->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The system roots; their absence shows as a certificate failure at the first handshake.
    SSL_CTX_set_default_verify_paths(ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const std::string& der : tls ? tls->extra_der : std::vector<std::string>{}) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
    }
    ERR_clear_error();
    return {};
  }

  // Runs the started asynchronous operation to its end (or its time-out).
  void run() {
    io.restart();
    io.run();
  }

  // One asynchronous operation on the connection, run to its end or until the pace's window
  // passes, which closes the socket under it. Gives its error and the bytes it moved.
  template <class Start>
  std::pair<error_code, std::size_t> timed(const Pace& pace, Start&& start) {
    error_code ec;
    std::size_t moved = 0;
    conn->tcp().expires_at(pace.deadline());
    conn->with_stream([&](auto& s) {
      start(s, [&](const error_code& e, std::size_t n) {
        ec = e;
        moved = n;
      });
    });
    run();
    if (conn) conn->tcp().expires_never();
    return {ec, moved};
  }

  // Writes every byte of `bytes`, or says why not. A write that moves nothing is a failure,
  // never a reason to write again.
  std::optional<std::string> write_all(ByteView bytes, Pace& pace, const Target& t) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto [ec, n] = timed(pace, [&](auto& s, auto handler) {
        s.async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done), handler);
      });
      if (ec && pace.expired()) return stalled_text("sending the request to " + t.host_port(), pace, false);
      if (ec) return "sending the request to " + t.host_port() + ": " + ec.message();
      if (n == 0) return "sending the request to " + t.host_port() + ": the connection took no bytes";
      done += n;
      pace.moved(n);
    }
    return std::nullopt;
  }

  // Writes a produced body in chunks, from its start, and its last chunk once it is complete.
  // `unfinished` says the producer failed: the body stays without its end, so the server never
  // takes it for whole.
  std::optional<std::string> write_produced(BodyProducer& produce, Pace& pace, const Target& t,
                                            std::uint64_t& sent, bool& unfinished) {
    if (auto again = produce.restart(); !again) {
      unfinished = true;
      return "making the request's body: " + again.error().to_string();
    }
    Bytes piece;
    for (bool more = true; more;) {
      piece.clear();
      auto made = produce.next(piece, kProducedPiece);
      if (!made) {
        unfinished = true;
        return "making the request's body: " + made.error().to_string();
      }
      more = *made;
      if (piece.empty()) continue;
      char size_line[24];
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      piece.insert(piece.begin(), size_line, size_line + n);
      piece.push_back('\r');
      piece.push_back('\n');
      if (auto failed = write_all(piece, pace, t)) return failed;
      sent += piece.size();
    }
    return write_all(as_bytes(std::string_view("0\r\n\r\n")), pace, t);
  }

  std::expected<void, std::string> connect(const Target& t) {
    conn.reset();
    error_code ec;
    tcp::resolver resolver(io);
    // Every address of the name, whatever interfaces this machine has up (no AI_ADDRCONFIG):
    // a name for loopback must resolve on a machine with loopback alone.
    auto endpoints = resolver.resolve(t.host, std::to_string(t.port), tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected("failed to lookup address information for " + t.host + ": " + ec.message());

    auto stream = std::make_unique<beast::tcp_stream>(io);
    stream->expires_after(kConnectTimeout);
    stream->async_connect(endpoints, [&](const error_code& e, const tcp::endpoint&) { ec = e; });
    run();
    if (ec == beast::error::timeout)
      return std::unexpected("connecting to " + t.host_port() + " timed out after 30 seconds");
    if (ec) return std::unexpected("could not connect to " + t.host_port() + ": " + ec.message());
    error_code ignored;
    stream->socket().set_option(tcp::no_delay(true), ignored);

    auto c = std::make_unique<Connection>();
    c->where = t;
    if (t.scheme != "https") {
      stream->expires_never();
      c->plain = std::move(stream);
      conn = std::move(c);
      return {};
    }
    if (auto made = ssl_context(); !made) return made;
    auto secure = std::make_unique<TlsStream>(std::move(*stream), *ssl);
    SSL* handle = secure->native_handle();
    // A name is sent (SNI) and checked against the certificate's names; an address is checked
    // against its addresses and never sent.
    error_code not_address;
    asio::ip::make_address(t.host, not_address);
    if (not_address) {
      SSL_set_tlsext_host_name(handle, t.host.c_str());
      SSL_set1_host(handle, t.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), t.host.c_str());
    }
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    static constexpr unsigned char kBoth[] = "\x02h2\x08http/1.1";
    static constexpr unsigned char kOld[] = "\x08http/1.1";
    if (options.http2) SSL_set_alpn_protos(handle, kBoth, sizeof kBoth - 1);
    else SSL_set_alpn_protos(handle, kOld, sizeof kOld - 1);
    secure->next_layer().expires_after(kConnectTimeout);
    secure->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) { ec = e; });
    run();
    if (ec) {
      const long verified = SSL_get_verify_result(handle);
      ERR_clear_error();
      if (verified != X509_V_OK)
        return std::unexpected("TLS handshake with " + t.host_port() + " failed: certificate verify failed: " +
                               X509_verify_cert_error_string(verified));
      if (ec == beast::error::timeout)
        return std::unexpected("TLS handshake with " + t.host_port() + " timed out after 30 seconds");
      return std::unexpected("TLS handshake with " + t.host_port() + " failed: " + ec.message());
    }
    secure->next_layer().expires_never();
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(handle, &proto, &proto_len);
    c->secure = std::move(secure);
    conn = std::move(c);
    if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      auto session = Http2Session::open();
      if (!session) {
        conn.reset();
        return std::unexpected(std::move(session.error()));
      }
      conn->h2 = std::move(*session);
    }
    return {};
  }

  // One request and its reply on the kept connection, or a new one. A kept connection the
  // server closed before answering gets the request again, once, on a new connection. The
  // error is a failure below HTTP, in the client's words.
  std::expected<Answer, std::string> exchange(const Target& t, const Outgoing& out) {
    for (int attempt = 0;; ++attempt) {
      if (!conn || !conn->where.same_origin(t) || gone_while_idle(*conn) || (conn->h2 && !conn->h2->usable())) {
        if (auto made = connect(t); !made) return std::unexpected(made.error());
      }
      const bool reused = conn->requests++ > 0;
      const bool may_retry = reused && attempt == 0;
      Pace pace(options.stall);
      if (conn->h2) {
        bool again = false;
        auto answer = exchange_h2(t, out, pace, attempt == 0, may_retry, again);
        if (again) continue;
        return answer;
      }

      const std::string head = h1_head(t, out);
      std::uint64_t body_bytes = out.body.size();
      bool unfinished = false;  // a produced body that failed midway: the reply is not waited for
      std::optional<std::string> sending = write_all(as_bytes(head), pace, t);
      if (!sending && out.produce) sending = write_produced(*out.produce, pace, t, body_bytes, unfinished);
      else if (!sending) sending = write_all(out.body, pace, t);
      if (unfinished) {
        conn.reset();
        return std::unexpected(*sending);
      }
      const bool stalled_sending = sending && pace.expired();

      // Read even when sending failed: a server may refuse a request by its head (too large, no
      // valid token) and close before the body has arrived, and its reply is the story to tell.
      pace.await_answer(body_bytes);
      std::optional<http::response_parser<http::buffer_body>> parser;
      error_code ec;
      for (;;) {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // the sink counts instead
        if (!conn) {
          ec = asio::error::not_connected;
          break;
        }
        ec = timed(pace, [&](auto& s, auto handler) { http::async_read_header(s, conn->buffer, *parser, handler); }).first;
        if (ec) break;
        const int status = parser->get().result_int();
        if (status >= 200 || status == 101) break;  // an interim 1xx reply precedes the real one
      }
      if (ec && sending) {
        conn.reset();
        if (may_retry && !stalled_sending) continue;
        return std::unexpected(*sending);
      }
      if (ec) {
        const bool nothing = !parser->got_some();
        conn.reset();
        if (pace.expired()) return std::unexpected(stalled_text("the reply from " + t.host_port(), pace, nothing));
        if (nothing && may_retry) continue;
        if (nothing) return std::unexpected("the server at " + t.host_port() + " closed the connection without a reply");
        return std::unexpected("reading the reply from " + t.host_port() + ": " + ec.message());
      }
      return read_body(*parser, !sending, out, pace, t);
    }
  }

  // The exchange on an HTTP/2 connection. `again` is set, with no answer, when the request may go
  // once more on a new connection: the server refused it untouched (`first` try only), or a kept
  // connection (`reused`) ended before anything of the reply came.
  std::expected<Answer, std::string> exchange_h2(const Target& t, const Outgoing& out, Pace& pace, bool first,
                                                 bool reused, bool& again) {
    bool closed_by_server = false;
    Http2Io io;
    io.write = [&](ByteView bytes) { return write_all(bytes, pace, t); };
    io.read = [&](std::span<std::uint8_t> into) -> std::expected<std::size_t, std::string> {
      auto [ec, n] = timed(pace, [&](auto& s, auto handler) {
        s.async_read_some(asio::buffer(into.data(), into.size()), handler);
      });
      if (ec && pace.expired()) return std::unexpected(stalled_text("the reply from " + t.host_port(), pace, false));
      closed_by_server = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      if (closed_by_server) return std::unexpected("the server at " + t.host_port() + " closed the connection");
      if (ec) return std::unexpected("reading the reply from " + t.host_port() + ": " + ec.message());
      if (n == 0) return std::unexpected("reading the reply from " + t.host_port() + ": no bytes arrived");
      return n;
    };
    Answer a;
    std::optional<Sink> sink;
    bool whole = true;
    bool sent = false;
    Http2Handler h;
    h.head = [&](int status, std::string_view location, std::string_view encoding) {
      a.status = status;
      a.location = std::string(location);
      sink.emplace(body_limit(a.status, a.location, out.reply_limit));
      stream_success(*sink, a.status, out);
      if (!sink->set_encoding(encoding)) {
        a.read_error = unsupported_encoding(encoding);
        whole = false;
      }
    };
    h.body = [&](ByteView piece) {
      if (!whole || !sink) return false;
      if (!sink->put(reinterpret_cast<const char*>(piece.data()), piece.size())) whole = false;
      return whole;
    };
    h.moved = [&](std::size_t n) { pace.moved(n); };
    h.sent = [&](std::uint64_t body_bytes) {
      sent = true;
      pace.await_answer(body_bytes);
    };
    if (out.produce)
      if (auto again = out.produce->restart(); !again)
        return std::unexpected("making the request's body: " + again.error().to_string());
    auto outcome = conn->h2->exchange(h2_request(t, out), h, io);
    using End = Http2Outcome::End;
    if (!outcome || outcome->end == End::NotProcessed) conn.reset();
    if (!outcome) {
      if (sink) return std::unexpected(std::move(outcome.error()));
      if (closed_by_server && reused) {
        again = true;
        return std::unexpected(std::string());
      }
      if (closed_by_server) return std::unexpected(outcome.error() + " without a reply");
      if (pace.expired() && sent) return std::unexpected(stalled_text("the reply from " + t.host_port(), pace, true));
      return std::unexpected(std::move(outcome.error()));
    }
    if (outcome->end == End::NotProcessed) {
      again = first;
      return std::unexpected("the server at " + t.host_port() + " refused the request without taking it");
    }
    if (outcome->end == End::Stopped && !outcome->detail.empty()) return std::unexpected(outcome->detail);
    if (!sink) return std::unexpected("the server at " + t.host_port() + " reset the request without a reply");
    if (outcome->end == End::Reset) {
      if (!a.read_error) a.read_error = outcome->detail;
      whole = false;
    }
    return take_answer(a, *sink, whole);
  }

  std::uint64_t body_limit(int status, const std::string& location, std::uint64_t asked) const {
    const std::uint64_t limit = asked ? std::min(asked, reply_limit) : reply_limit;
    // An error's text and a redirect's body are bounded more tightly than a reply's.
    const bool small = status >= 400 || (is_redirect(status) && !location.empty());
    return small ? std::min<std::uint64_t>(limit, kErrorBodyLimit) : limit;
  }

  // A successful reply's body goes to the consumer, if there is one, instead of being held.
  static void stream_success(Sink& sink, int status, const Outgoing& out) {
    if (out.consume && status >= 200 && status < 300) sink.stream_to(out.consume);
  }

  static std::string unsupported_encoding(std::string_view encoding) {
    return "the reply's content encoding \"" + server_text(encoding, 100) + "\" is not supported";
  }

  static Answer take_answer(Answer& a, Sink& sink, bool whole) {
    if (whole) sink.finish();
    if (sink.corrupt() && !a.read_error) a.read_error = sink.corrupt();
    a.over = sink.over();
    a.stopped = sink.stopped();
    a.limit = sink.limit();
    a.body = sink.take();
    return std::move(a);
  }

  Answer read_body(http::response_parser<http::buffer_body>& parser, bool sent_whole, const Outgoing& out,
                   Pace& pace, const Target& t) {
    Answer a;
    auto& res = parser.get();
    a.status = res.result_int();
    if (auto loc = res.find(http::field::location); loc != res.end()) a.location = std::string(loc->value());
    Sink sink(body_limit(a.status, a.location, out.reply_limit));
    stream_success(sink, a.status, out);
    bool whole = true;
    std::string encoding;
    if (auto e = res.find(http::field::content_encoding); e != res.end()) encoding = std::string(e->value());
    if (!sink.set_encoding(encoding)) {
      a.read_error = unsupported_encoding(encoding);
      whole = false;
    }
    std::array<char, kChunk> chunk;
    while (whole && !parser.is_done()) {
      res.body().data = chunk.data();
      res.body().size = chunk.size();
      error_code ec =
          timed(pace, [&](auto& s, auto handler) { http::async_read(s, conn->buffer, parser, handler); }).first;
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = chunk.size() - res.body().size;
      pace.moved(got);
      if (!sink.put(chunk.data(), got)) {
        whole = false;
        break;
      }
      if (ec) {
        a.read_error = pace.expired() ? stalled_text("the reply from " + t.host_port(), pace, false)
                       : ec == http::error::partial_message || ec == http::error::end_of_stream
                           ? std::string("the reply ends early")
                           : "reading the reply: " + ec.message();
        whole = false;
      }
    }
    // A reply not read to its end leaves the connection in the middle of it, and one that came
    // before the request was sent whole leaves the rest of the request unsent.
    if (!whole || !sent_whole || !res.keep_alive()) conn.reset();
    return take_answer(a, sink, whole);
  }
};

Result<HttpOptions> http_options_from_environment() {
  HttpOptions o;
  if (const char* v = std::getenv("VEK_HTTP_TIMEOUT"); v && *v) {
    const std::string_view text(v);
    std::uint64_t n = 0;
    bool ok = text.size() <= 6;
    for (char c : text) ok = ok && c >= '0' && c <= '9', n = ok ? n * 10 + static_cast<std::uint64_t>(c - '0') : 0;
    if (!ok || n == 0)
      return fail_msg("VEK_HTTP_TIMEOUT must be a whole number of seconds from 1 to 999999, not " +
                      server_text(text, 40));
    o.stall = std::chrono::seconds(n);
  }
  if (const char* v = std::getenv("VEK_HTTP_VERSION"); v && *v) {
    const std::string_view text(v);
    if (text == "1.1") o.http2 = false;
    else if (text != "2") return fail_msg("VEK_HTTP_VERSION must be 1.1 or 2, not " + server_text(text, 40));
  }
  return o;
}

HttpClient::HttpClient(std::shared_ptr<const TlsClientConfig> tls, std::uint64_t reply_limit, HttpOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls = std::move(tls);
  impl_->reply_limit = reply_limit;
  impl_->options = options;
}

HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::send(const HttpRequest& req) { return send_streamed(req, nullptr); }

Result<HttpReply> HttpClient::send_streamed(const HttpRequest& req, const BodyConsumer& consume) {
  const std::string shown = redact_url(req.url);
  for (const std::string& h : req.headers)
    if (h.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos || h.find(':') == std::string::npos)
      return fail_msg(shown + ": a request header is not one \"Name: value\" line");
  const auto first = parse_target(req.url);
  if (!first) return fail_msg(shown + ": malformed URL");

  Target t = *first;
  bool post = req.post;
  ByteView body = post && req.body ? *req.body : ByteView{};
  BodyProducer* produce = post ? req.produce : nullptr;
  bool has_authorization = false;
  for (const std::string& h : req.headers) has_authorization |= starts_with_name(h, "authorization");

  for (int redirects = 0;; ++redirects) {
    // Credentials are for the origin they were given for, and go nowhere else.
    const bool home = t.same_origin(*first);
    Outgoing out;
    out.post = post;
    out.body = body;
    out.produce = produce;
    out.reply_limit = req.reply_limit.value_or(0);
    out.consume = consume ? &consume : nullptr;
    for (const std::string& h : req.headers) {
      if (!home && starts_with_name(h, "authorization")) continue;
      const std::size_t colon = h.find(':');
      std::string_view value = std::string_view(h).substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      out.headers.emplace_back(h.substr(0, colon), std::string(value));
    }
    if (home && !has_authorization && first->basic) out.headers.emplace_back("Authorization", "Basic " + base64(*first->basic));

    auto answer = impl_->exchange(t, out);
    if (!answer) return fail_msg(with_hint(shown + ": " + answer.error()));
    const int status = answer->status;
    if (is_redirect(status) && !answer->location.empty()) {
      if (redirects == kMaxRedirects)
        return fail_msg(shown + ": stopped after " + std::to_string(kMaxRedirects) + " redirects");
      const std::string next = resolve_location(t, answer->location);
      auto to = parse_target(next);
      if (!to) return fail_msg(shown + ": redirected to " + server_text(redact_url(next), 200) + ", not an http(s) URL");
      // As browsers do: 303, and 301 or 302 after a POST, continue with a GET.
      if (status == 303 || ((status == 301 || status == 302) && post)) {
        post = false;
        body = {};
        produce = nullptr;
      }
      t = std::move(*to);
      continue;
    }
    if (status >= 400) {
      // A body too long to show, or one that could not be read, counts as empty.
      std::string text;
      if (!answer->over && !answer->read_error)
        text = server_text(std::string_view(reinterpret_cast<const char*>(answer->body.data()), answer->body.size()));
      return fail_msg(with_hint(shown + ": HTTP " + std::to_string(status) + ": " + text));
    }
    if (answer->stopped) return fail_msg(shown + ": the reply was not taken to its end");
    if (answer->over) return fail_msg(shown + ": the reply is larger than " + std::to_string(answer->limit) + " bytes");
    if (answer->read_error) return fail_msg(with_hint(shown + ": " + *answer->read_error));
    return HttpReply{status, std::move(answer->body)};
  }
}

}  // namespace vek::sync
