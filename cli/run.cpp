#include "cli/run.hpp"

#include <cstdio>
#include <cstring>

namespace vek::cli {

int run(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0 ||
                   std::strcmp(argv[1], "version") == 0)) {
    std::puts("vek 0.1.0 (v0.1.0) (repository format 2, protocol 1)");
    return 0;
  }
  std::fputs("usage: vek <command>\n", stderr);
  return 2;
}

}  // namespace vek::cli
