#pragma once
// An error with a message and an ordered chain of causes, as the command line prints it:
// "error: <message>: <cause>: <cause>".
#include <string>
#include <vector>

#include "core/error/error.hpp"

namespace vek {

struct Report {
  std::string message;
  std::vector<std::string> causes;

  static Report from(const Error& e) { return {e.to_string(), e.causes()}; }
  static Report msg(std::string m) { return {std::move(m), {}}; }
  // Context added on the way out becomes the message; the wrapped error its first cause.
  Report context(std::string outer) && {
    Report r{std::move(outer), {}};
    r.causes.reserve(causes.size() + 1);
    r.causes.push_back(std::move(message));
    for (auto& c : causes) r.causes.push_back(std::move(c));
    return r;
  }
  std::string line() const {
    std::string s = message;
    for (const auto& c : causes) s += ": " + c;
    return s;
  }
};

}  // namespace vek
