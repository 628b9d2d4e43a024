#pragma once
// The `--bind` text of the serve command: its host and port, and whether it names this machine.
#include <optional>
#include <string>
#include <utility>

namespace vek::server {

// "HOST:PORT" or "[V6]:PORT"; nothing for any other shape.
std::optional<std::pair<std::string, std::string>> split_bind(const std::string& bind);
// By the exact host only: "localhost", an IPv4 address of 127.0.0.0/8, or "::1". A name that
// merely begins like one ("localhost.example.net", "127.example.net") is another machine.
bool loopback_bind(const std::string& bind);

}  // namespace vek::server
