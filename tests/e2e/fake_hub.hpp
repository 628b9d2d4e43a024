#pragma once
// A hub for the proposal commands' tests, in the test process on 127.0.0.1: it answers the
// hub's JSON routes from a table the test fills, and passes the sync protocol of a hub
// repository's URL on to a `vek serve` behind it. One connection at a time, each closed after
// its answer.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vek::e2e {

// A socket listening on 127.0.0.1 at a port the system picks, which goes to `port`; -1 when
// that fails.
int listen_on_loopback(int& port);

class FakeHub {
 public:
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  std::string base() const;  // "http://127.0.0.1:PORT"

  // The answer to a GET of `path` (as requested, query included).
  void answer(const std::string& path, int status, std::string body,
              std::string content_type = "application/json");
  // Requests for paths starting with `prefix` go to the server at 127.0.0.1:`port`, with the
  // prefix replaced by `to`.
  void forward(const std::string& prefix, int port, const std::string& to);

  struct Request {
    std::string method, path;
    std::map<std::string, std::string> headers;  // names in lower case
  };
  // The requests answered from the table, in order.
  std::vector<Request> answered() const;

 private:
  void run();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  struct Answer {
    int status;
    std::string body, content_type;
  };
  std::map<std::string, Answer> answers_;
  struct Route {
    std::string prefix, to;
    int port;
  };
  std::vector<Route> routes_;
  std::vector<Request> answered_;
  std::thread thread_;
};

}  // namespace vek::e2e
