#include <malloc.h>

#include <csignal>
#include <cstdlib>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_DFL);
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
  return vek::cli::run(argc, argv);
}
