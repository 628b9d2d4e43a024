// The synchronisation a checkout of nested repositories calls, installed from above.
#include "core/ops/subrepo/sync_hooks.hpp"

#include <mutex>

namespace vek::subrepo {

namespace {
std::mutex mu;
SyncHooks installed;
}  // namespace

void set_sync_hooks(SyncHooks hooks) {
  std::lock_guard lock(mu);
  installed = std::move(hooks);
}

SyncHooks sync_hooks() {
  std::lock_guard lock(mu);
  return installed;
}

}  // namespace vek::subrepo
