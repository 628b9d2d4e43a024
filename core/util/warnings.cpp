/*
 * Holds one process-wide list of texts behind a mutex; taking it swaps in an empty list under the
 * same lock.
 */
#include "core/util/warnings.hpp"

#include <mutex>
#include <utility>

namespace vek::util {
namespace {

std::mutex g_mu;
std::vector<std::string> g_warnings;

}  // namespace

void warn(std::string text) {
  std::lock_guard lock(g_mu);
  g_warnings.push_back(std::move(text));
}

std::vector<std::string> take_warnings() {
  std::lock_guard lock(g_mu);
  return std::exchange(g_warnings, {});
}

}  // namespace vek::util
