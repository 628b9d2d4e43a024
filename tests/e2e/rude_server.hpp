#pragma once
// A server that misbehaves on purpose, in the test process on 127.0.0.1 at a port of its own:
// each connection is handed, once the request's head has arrived, to the test's behaviour on a
// thread of its own. Stopping closes every connection still open, so a behaviour that writes
// forever ends there.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vek::e2e {

class RudeServer {
 public:
  // `behave` gets the connection's socket and the request's head; it returns when done.
  using Behaviour = std::function<void(int fd, const std::string& head)>;
  explicit RudeServer(Behaviour behave);
  ~RudeServer();
  RudeServer(const RudeServer&) = delete;
  RudeServer& operator=(const RudeServer&) = delete;

  std::string base() const;  // "http://127.0.0.1:PORT"
  // Whether the server is stopping: a behaviour that waits or writes in a loop ends then.
  bool stopping() const { return stopping_; }

  // Writes all of `data`; false once the peer is gone.
  static bool send_all(int fd, std::string_view data);

 private:
  void run();

  Behaviour behave_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace vek::e2e
