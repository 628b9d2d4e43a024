#pragma once
// What the sync server's parts hand each other: its settings, a reply, a failure of the work,
// the request headers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/repo/repo.hpp"

namespace vek::server {

// Bodies of every endpoint but push: the protocol's own cap.
inline constexpr std::uint64_t kBodyLimit = 2'097'152;
// Push carries a first push's whole history, so it gets its own, much larger cap.
inline constexpr std::uint64_t kDefaultPushLimit = std::uint64_t{1} << 30;
// The most hashes one list of a request may name. A client asks for the changes it lacks in
// parts of at most half this, and names its heads (a few thousand at most) when it negotiates.
inline constexpr std::size_t kMaxHashesPerList = 20'000;

// The most bytes one piece of a streamed reply holds.
inline constexpr std::size_t kReplyPiece = 512 * 1024;
// The pieces of all streamed replies under way at once: a fetch or objects request beyond it is
// answered 503.
inline constexpr std::uint64_t kDefaultReplyBudget = std::uint64_t{256} << 20;

struct ServerConfig {
  std::filesystem::path root;
  std::vector<std::string> tokens;  // empty: push is open to everybody
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls;  // certificate chain, key
  std::uint64_t max_push_bytes = kDefaultPushLimit;
  std::uint64_t reply_budget = kDefaultReplyBudget;
  // A slow or silent client must not hold a connection: the most time for a request's head
  // (and a TLS handshake's), and between two requests of a kept-alive connection.
  std::chrono::seconds read_timeout{10};
  std::chrono::seconds idle_timeout{30};
  std::size_t max_connections = 1024;
  std::uint32_t max_streams = 100;  // concurrent HTTP/2 streams per connection
  std::size_t workers = 0;          // threads for repository work; 0 picks from the processors
  OpenOptions repo_options;         // what each served repository is opened with
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, compared without regard to case.
const std::string* find_header(const Headers& headers, std::string_view name);

// A reply body made a piece at a time on a worker thread, as the connection sends it: the
// reply holds one piece, not the whole answer. Called from one thread at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the next piece, about `want` bytes, to `out`; false once the body is complete. An
  // error means the body cannot be finished: the connection ends it without its proper end, so
  // the client sees a reply cut short, never a shorter one taken for whole.
  virtual std::expected<bool, std::string> next(std::vector<std::uint8_t>& out, std::size_t want) = 0;
  std::string label;  // "{endpoint} of {repository}", for the log line of such a failure
};

struct Reply {
  std::uint16_t status = 200;
  std::string content_type;  // empty: no Content-Type (the router's empty 404)
  std::string body;
  std::shared_ptr<BodySource> stream;  // when set, the body (chunked over HTTP/1.1)
};


inline constexpr const char* kCborType = "application/vek-cbor";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

inline Reply text_reply(std::uint16_t status, std::string body) { return {status, kTextType, std::move(body)}; }

// A failure of the repository work: the message and the HTTP status.
struct Failure {
  std::string message;
  std::uint16_t status = 500;
};

}  // namespace vek::server
