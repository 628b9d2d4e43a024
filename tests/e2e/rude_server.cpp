/*
 * Runs a small TCP server whose replies are left to a callback. One thread accepts connections and
 * starts a worker for each, which reads up to the blank line and hands socket and head to the
 * callback. Sockets stay in open_ until the destructor, which stops the accept thread first.
 */
#include "tests/e2e/rude_server.hpp"

#include "tests/e2e/fake_hub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vek::e2e {

RudeServer::RudeServer(Behaviour behave) : behave_(std::move(behave)) {
  listen_fd_ = listen_on_loopback(port_);
  if (listen_fd_ < 0) return;
  thread_ = std::thread([this] { run(); });
}

RudeServer::~RudeServer() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // ends a behaviour's reads and writes
  }
  // No lock is needed now: the accept thread has ended, so neither list grows. Closing waits until
  // the workers are joined, so no descriptor number is reused under them.
  for (std::thread& w : workers_) w.join();
  for (int fd : open_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string RudeServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool RudeServer::send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RudeServer::run() {
  while (!stopping_) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] {
      std::string head;
      char c;
      while (head.size() < 65536 && !head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
      // A head cut short by the peer or by the 65536-byte limit never reaches the behaviour.
      if (head.ends_with("\r\n\r\n")) behave_(fd, head);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

}  // namespace vek::e2e
