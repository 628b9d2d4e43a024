#pragma once
// How far a transfer has come, for a command that shows it while the transfer runs. The sync
// operations report each bundle as it arrives; nothing is reported when no one watches.
#include <cstdint>
#include <functional>

namespace vek {
struct Bundle;
}

namespace vek::sync {

struct TransferProgress {
  std::uint64_t objects = 0;  // changes and other objects received so far
  std::uint64_t bytes = 0;    // their stored bodies, as received
};

// Called on the thread that runs the transfer, after each bundle arrives, with the running
// totals since the watcher was installed.
using ProgressWatcher = std::function<void(const TransferProgress&)>;

// Installs the one watcher of this process (an empty one removes it) and starts its totals at 0.
void watch_progress(ProgressWatcher watcher);
// Adds a received bundle to the totals and tells the watcher, if any.
void report_received(const Bundle& bundle);
// Adds one element of a bundle taken in as it arrives (`bytes` of its body) and tells the
// watcher, if any.
void report_received_element(std::uint64_t bytes);

}  // namespace vek::sync
