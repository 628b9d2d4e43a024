// vek version: the program's version, the repository format and the sync protocol it speaks.
#include <iostream>

#include "cli/handlers.hpp"

namespace vek::cli {
namespace {
constexpr int kRepositoryFormat = 2;
constexpr int kProtocolVersion = 1;
}  // namespace

Outcome version(bool json) {
  if (json)
    std::cout << "{\"version\":\"0.1.0\",\"build\":\"v0.1.0\",\"protocol\":" << kProtocolVersion
              << ",\"format\":" << kRepositoryFormat << "}\n";
  else
    std::cout << "vek 0.1.0 (v0.1.0) (repository format " << kRepositoryFormat << ", protocol " << kProtocolVersion
              << ")\n";
  return 0;
}

}  // namespace vek::cli
