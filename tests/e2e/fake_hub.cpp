/*
 * Serves HTTP/1.1 over raw sockets from one background thread, which the constructor starts and
 * the destructor joins. Each accepted connection goes through handle(), which parses the head,
 * gathers the whole body, then either replies from the answers table or relays the request to the
 * backend of a matching route. The test thread fills the tables while the server thread reads
 * them, so both go through mu_.
 */
#include "tests/e2e/fake_hub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace vek::e2e {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into `buf` until it holds `want` bytes; false at the end of the stream first.
bool read_until_size(int fd, std::string& buf, std::size_t want) {
  char chunk[65536];
  while (buf.size() < want) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `buf` holds `mark`; its position.
std::optional<std::size_t> read_until_mark(int fd, std::string& buf, std::string_view mark, std::size_t from = 0) {
  char chunk[65536];
  for (;;) {
    if (auto at = buf.find(mark, from); at != std::string::npos) return at;
    // Checked only while the mark is missing: past 64 MiB without it, the read gives up. Bytes
    // received after the mark stay in `buf` for the caller.
    if (buf.size() > (std::size_t{64} << 20)) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

void reply(int fd, int status, const std::string& body, const std::string& content_type) {
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + content_type +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

int listen_on_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  // Binding to port 0 lets the system choose, so getsockname has to follow bind to learn the
  // number. `port` is left untouched on failure.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

FakeHub::FakeHub() {
  listen_fd_ = listen_on_loopback(port_);
  // No thread starts on failure, and listening() then reports false.
  if (listen_fd_ < 0) return;
  thread_ = std::thread([this] { run(); });
}

FakeHub::~FakeHub() {
  // Set before the shutdown, so that run() sees it once accept fails and returns. The descriptor
  // is closed only after the join, since the thread uses it until then.
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FakeHub::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHub::answer(const std::string& path, int status, std::string body, std::string content_type) {
  // A second answer for the same path replaces the first.
  std::lock_guard lock(mu_);
  answers_[path] = Answer{status, std::move(body), std::move(content_type)};
}

void FakeHub::forward(const std::string& prefix, int port, const std::string& to) {
  std::lock_guard lock(mu_);
  routes_.push_back(Route{prefix, to, port});
}

std::vector<FakeHub::Request> FakeHub::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

void FakeHub::run() {
  while (!stopping_) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    handle(fd);
    ::close(fd);
  }
}

void FakeHub::handle(int fd) {
  std::string buf;
  auto head_end = read_until_mark(fd, buf, "\r\n\r\n");
  if (!head_end) return;
  const std::string head = buf.substr(0, *head_end);
  std::string body = buf.substr(*head_end + 4);

  Request req;
  std::vector<std::pair<std::string, std::string>> raw_headers;
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  // Splits at the first and last space: "GET /x HTTP/1.1" has them at 3 and 6, giving the path
  // "/x". Fewer than two spaces gets a 400.
  if (sp1 == std::string::npos || sp2 == sp1) return reply(fd, 400, "bad request", "text/plain");
  req.method = request_line.substr(0, sp1);
  req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The head was cut before its blank line, so the last header has no line end and finishes the
  // loop.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // Kept twice: this list preserves spelling, order and repeats for the backend, while the map
    // holds the last value under a lower-case name.
    raw_headers.emplace_back(line.substr(0, colon), value);
    req.headers[lower(line.substr(0, colon))] = value;
  }
  // Must precede reading the body, which a client sending Expect may hold back until it gets this.
  if (req.headers.contains("expect")) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");

  // The whole body, by its length or its chunks, so that the backend gets it by length.
  if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
    if (!read_until_size(fd, body, std::stoull(cl->second))) return;
  } else if (lower(req.headers["transfer-encoding"]).find("chunked") != std::string::npos) {
    std::string decoded;
    std::size_t at = 0;
    for (;;) {
      auto size_end = read_until_mark(fd, body, "\r\n", at);
      if (!size_end) return;
      const std::size_t size = std::stoull(body.substr(at, *size_end - at), nullptr, 16);
      // Waits for the chunk and its closing line break. For "5", CRLF, "hello", CRLF, size_end is
      // 1, so 1 + 2 + 5 + 2 = 10 bytes are needed and the next size starts at 10.
      if (!read_until_size(fd, body, *size_end + 2 + size + 2)) return;
      decoded += body.substr(*size_end + 2, size);
      at = *size_end + 2 + size + 2;
      if (size == 0) break;
    }
    body = std::move(decoded);
  }

  std::optional<Answer> found;
  std::optional<Route> route;
  {
    // Copies the match out under the lock, so no socket work holds up the test's calls.
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(req.path); it != answers_.end() && req.method == "GET") {
      found = it->second;
      // Recorded before the reply goes out, so a client that has its answer will find the request
      // in answered().
      answered_.push_back(req);
    } else {
      // There is no break, so of several matching prefixes the one added last wins, whatever its
      // length.
      for (const Route& r : routes_)
        if (req.path.starts_with(r.prefix)) route = r;
    }
  }
  if (found) return reply(fd, found->status, found->body, found->content_type);
  if (!route) return reply(fd, 404, "{\"message\":\"not found\"}", "application/json");

  const int up = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(route->port));
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (up >= 0) ::close(up);
    return reply(fd, 502, "no backend", "text/plain");
  }
  // With prefix "/a" and `to` "/b", "/a/x" becomes "/b/x".
  std::string out = req.method + " " + route->to + req.path.substr(route->prefix.size()) + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1:" + std::to_string(route->port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : raw_headers) {
    const std::string n = lower(name);
    // Host and Connection are already written above, Expect has been answered here, and the
    // framing headers no longer fit a body that was read whole and unchunked.
    if (n == "host" || n == "connection" || n == "keep-alive" || n == "expect" || n == "content-length" ||
        n == "transfer-encoding")
      continue;
    out += name + ": " + value + "\r\n";
  }
  // An empty POST still states a length of 0; other methods without a body send none.
  if (!body.empty() || req.method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  if (send_all(up, out)) {
    char chunk[65536];
    // Copies the response unparsed until the backend closes, which the Connection: close sent to
    // it asks for, or the client stops taking data.
    for (;;) {
      const ssize_t n = ::recv(up, chunk, sizeof chunk, 0);
      if (n <= 0 || !send_all(fd, std::string_view(chunk, static_cast<std::size_t>(n)))) break;
    }
  }
  ::close(up);
}

}  // namespace vek::e2e
