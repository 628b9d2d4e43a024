/*
 * Splits a bind text into host and port, and tells whether the host is a loopback one; a text that
 * does not split is not loopback.
 */
#include "server/bind_address.hpp"

#include <arpa/inet.h>

namespace vek::server {

std::optional<std::pair<std::string, std::string>> split_bind(const std::string& bind) {
  if (bind.starts_with("[")) {
    auto close = bind.find(']');
    // "[::1]:80" gives "::1" and "80"; "[::1]" alone gives nothing.
    if (close == std::string::npos || close + 1 >= bind.size() || bind[close + 1] != ':') return std::nullopt;
    return std::make_pair(bind.substr(1, close - 1), bind.substr(close + 2));
  }
  auto colon = bind.rfind(':');
  // A second colon means an IPv6 address without brackets, whose port cannot be told apart.
  if (colon == std::string::npos || bind.find(':') != colon) return std::nullopt;
  return std::make_pair(bind.substr(0, colon), bind.substr(colon + 1));
}

bool loopback_bind(const std::string& bind) {
  auto parts = split_bind(bind);
  if (!parts) return false;
  const std::string& host = parts->first;
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace vek::server
