/*
 * Writes a message to stderr, flushes it and aborts, so control never returns.
 */
#include "core/error/unreachable.hpp"

#include <cstdio>
#include <cstdlib>

namespace vek {

void program_error(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vek
