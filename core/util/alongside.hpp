#pragma once
// A task run on a thread of its own beside the caller's work: for work that mostly waits on
// the disk (a file written and synced), which the worker pool, sized for computing, may have
// no thread free for.
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

namespace vek::util {

// A task started beside the caller's work and waited for later (`finish`), for when that work
// is not one call. On a thread of its own when `on_thread` is set and a thread can be had;
// otherwise it runs in `finish`. Dropped unfinished, a task on its thread is waited for and one
// left to `finish` is not run: the caller gave up before it was needed.
class Beside {
 public:
  Beside() = default;
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (thread_) thread_->join();
  }

  template <class Task>
  void start(bool on_thread, Task task) {
    finish();
    task_ = std::move(task);
    if (!on_thread) return;
    try {
      thread_.emplace([this] { task_(); });
    } catch (const std::system_error&) {
      thread_.reset();
    }
  }

  void finish() {
    if (thread_) {
      thread_->join();
      thread_.reset();
    } else if (task_) {
      task_();
    }
    task_ = nullptr;
  }

 private:
  std::function<void()> task_;
  std::optional<std::jthread> thread_;
};

// Runs `side` on a new thread while `main` runs on the calling thread, and returns once both
// are done. When no thread can be started, `side` runs here after `main`.
template <class Main, class Side>
void alongside(const Main& main, const Side& side) {
  Beside beside;
  beside.start(true, [&side] { side(); });
  main();
  beside.finish();
}

}  // namespace vek::util
