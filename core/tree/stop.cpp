/*
 * Writes the message to stderr and flushes it before aborting, as abort need not flush streams.
 */
#include "core/tree/stop.hpp"

#include <cstdio>
#include <cstdlib>

namespace vek::tree {

void stop_program(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vek::tree
