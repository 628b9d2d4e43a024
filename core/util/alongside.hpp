#pragma once
// A task run on a thread of its own beside the caller's work: for work that mostly waits on
// the disk (a file written and synced), which the worker pool, sized for computing, may have
// no thread free for.
#include <optional>
#include <system_error>
#include <thread>

namespace vek::util {

// Runs `side` on a new thread while `main` runs on the calling thread, and returns once both
// are done. When no thread can be started, `side` runs here after `main`.
template <class Main, class Side>
void alongside(const Main& main, const Side& side) {
  std::optional<std::jthread> thread;
  try {
    thread.emplace([&side] { side(); });
  } catch (const std::system_error&) {
    thread.reset();
  }
  main();
  if (thread) thread->join();
  else side();
}

}  // namespace vek::util
