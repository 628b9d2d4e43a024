// A task started beside the caller's work: it runs exactly once when finished, on a thread of
// its own or in `finish`, and a task dropped before it was needed runs only if it had started.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/util/alongside.hpp"

namespace vek {
namespace {

TEST(UtilBeside, RunsOnceWhereItIsAskedTo) {
  struct Case {
    const char* name;
    bool on_thread;
    bool finished;     // `finish` called before the object goes
    int runs_expected;  // times the task ran once the object is gone
  };
  const Case cases[] = {
      {"on a thread, finished", true, true, 1},
      {"on a thread, dropped: waited for", true, false, 1},
      {"here, finished", false, true, 1},
      {"here, dropped: never run", false, false, 0},
  };
  for (const Case& c : cases) {
    std::atomic<int> runs{0};
    std::thread::id ran_on{};
    const std::thread::id caller = std::this_thread::get_id();
    {
      util::Beside beside;
      beside.start(c.on_thread, [&] {
        ran_on = std::this_thread::get_id();
        runs.fetch_add(1);
      });
      if (c.finished) {
        beside.finish();
        EXPECT_EQ(runs.load(), 1) << c.name << ": done once finish returns";
        beside.finish();  // a second finish runs nothing again
      }
    }
    EXPECT_EQ(runs.load(), c.runs_expected) << c.name;
    if (c.runs_expected) {
      EXPECT_EQ(ran_on != caller, c.on_thread) << c.name;
    }
  }
}

}  // namespace
}  // namespace vek
