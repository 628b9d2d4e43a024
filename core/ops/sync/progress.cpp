/*
 * Keeps one process-wide watcher and its running totals behind a mutex. Each report adds to the
 * totals and copies both under the lock, then calls the copy after releasing it, so a slow watcher
 * holds up no other thread and one that calls back in does not deadlock.
 */
#include "core/ops/sync/progress.hpp"

#include <mutex>

#include "core/protocol/bundle.hpp"

namespace vek::sync {

namespace {

std::mutex mu;
ProgressWatcher watcher_fn;
TransferProgress totals;

}  // namespace

void watch_progress(ProgressWatcher watcher) {
  std::lock_guard lock(mu);
  watcher_fn = std::move(watcher);
  totals = {};
}

void report_received(const Bundle& bundle) {
  ProgressWatcher fn;
  TransferProgress now;
  {
    std::lock_guard lock(mu);
    if (!watcher_fn) return;
    totals.objects += bundle.changes.size() + bundle.stored_changes.size() + bundle.objects.size();
    for (const BundleObject& o : bundle.objects) totals.bytes += o.body.size();
    fn = watcher_fn;
    now = totals;
  }
  fn(now);
}

void report_received_element(std::uint64_t bytes) {
  ProgressWatcher fn;
  TransferProgress now;
  {
    std::lock_guard lock(mu);
    if (!watcher_fn) return;
    totals.objects += 1;
    totals.bytes += bytes;
    fn = watcher_fn;
    now = totals;
  }
  fn(now);
}

}  // namespace vek::sync
