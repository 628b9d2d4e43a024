#pragma once
// A small HTTP(S) server on a loopback address and a free port, for driving the HTTP client:
// each request is recorded and answered by the test's handler. One thread per connection, so
// kept-alive connections and redirects between two servers both work. Over TLS it may offer
// HTTP/2 by ALPN and speak it to a client that takes it.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vek::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string version;  // "1.1" or "2"
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t repeat_body = 1;  // the body sent this many times (large replies without a large string)
  std::optional<std::string> raw;  // sent as it is in place of a reply made from the fields above
  bool close_after = false;        // the connection closed after the reply, as an idle one times out
  bool drop = false;               // the connection closed at once, with no reply
  bool refuse_stream = false;      // HTTP/2: the stream refused unprocessed, the connection kept
};

struct TlsFiles {
  std::string cert;  // PEM chain of the server
  std::string key;
};

class TestServer {
 public:
  using Handler = std::function<CannedReply(const SeenRequest&)>;
  // Listens on `address` at a free port; TLS when `tls` is given, offering HTTP/2 with `http2`.
  TestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt, std::string address = "127.0.0.1",
             bool http2 = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:{port}" or "https://..." with the address replaced by `host` when given.
  std::string url(const std::string& host = "") const;
  std::vector<SeenRequest> requests() const;
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A private CA and a server certificate it signed, for 127.0.0.1 and localhost, in `dir`.
struct PrivateCa {
  std::string ca_cert;
  TlsFiles server;
};
PrivateCa make_private_ca(const std::string& dir);

}  // namespace vek::testing
