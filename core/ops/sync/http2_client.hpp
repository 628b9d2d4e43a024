#pragma once
// The client side of one HTTP/2 connection through libnghttp2: the library keeps the protocol's
// state, the caller moves the bytes (under its own time rules) and takes each reply as it
// arrives. One request at a time, as the transport sends them, on a connection kept between
// them.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/bytes.hpp"

namespace vek::sync {

// How the session reaches the server; each failure is the client's own description.
struct Http2Io {
  // Writes all of `bytes`.
  std::function<std::optional<std::string>(ByteView)> write;
  // Reads at least one byte of what arrives next.
  std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)> read;
};

struct Http2Request {
  std::string method;     // "GET" or "POST"
  std::string scheme;     // "https"
  std::string authority;  // host, and port when not the scheme's
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::optional<ByteView> body;
  // Instead of `body`: appends about `want` more bytes of it, false once it is complete; an error
  // ends the request (its stream reset, so the server never takes the body for whole).
  std::function<std::expected<bool, std::string>(Bytes& out, std::size_t want)> produce;
};

// What the caller does with the reply as it arrives.
struct Http2Handler {
  // The final head (an interim 1xx is passed over).
  std::function<void(int status, std::string_view location, std::string_view encoding)> head;
  // A piece of the body; false stops the reply there (its stream is reset, the connection kept).
  std::function<bool(ByteView)> body;
  // Bytes of the reply taken in (its head's and body's), for the caller's time rules.
  std::function<void(std::size_t)> moved;
  // The request is out whole, with this many body bytes: from now on the server is working on
  // the answer.
  std::function<void(std::uint64_t body_bytes)> sent;
};

struct Http2Outcome {
  enum class End : std::uint8_t {
    Complete,      // the reply ended as it should
    Stopped,       // the handler stopped it
    NotProcessed,  // the server went away before it took the request: it may be sent again
    Reset,         // the server reset the stream; `detail` says why
  };
  End end = End::Complete;
  std::string detail;
};

class Http2Session {
 public:
  // Starts the connection: the preface and settings are sent with the first request.
  [[nodiscard]] static std::expected<std::unique_ptr<Http2Session>, std::string> open();
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // One request and its reply, its bytes moved through `io`. A failure is of the connection,
  // which is then unusable.
  [[nodiscard]] std::expected<Http2Outcome, std::string> exchange(const Http2Request& request,
                                                                 const Http2Handler& handler, const Http2Io& io);
  // False once the server said it is going away or the connection failed.
  bool usable() const;

 private:
  struct Impl;
  explicit Http2Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::sync
