#pragma once
// The start-up and memory tricks, behind one switch. Each buys time or memory by doing what a
// plain program would not; the build option VEK_PROCESS_TRICKS (on by default; `cmake
// -DVEK_PROCESS_TRICKS=OFF`) turns all of them off, and `vek` then links, allocates and frees
// as any program does: what a leak checker or a heap profiler wants, and the baseline that
// measures what the tricks are worth. Nothing a command writes or prints depends on them.
//
// Every one of them, and where it is:
// - at link time (CMakeLists.txt): the code everyday commands run placed together at the start
//   of the text (`tools/hot_text.ld`, written by `tools/hot_text.py`), and the writable segment
//   faulted in by one call before the C library relocates it (`cli/startup/writable_segment.cpp`,
//   run through the wrapped `_dl_relocate_static_pie`);
// - at start (`tune_memory_at_start`, called first by `main`): freed memory kept for reuse
//   instead of handed back (`mallopt`), and the first megabytes of the heap in huge pages;
// - during a command: huge pages asked for large tables (`prefer_huge_pages*`, huge_pages.hpp),
//   and a phase's blocks mapped on their own (`MapBlocksFrom`, give_back.hpp);
// - at the end: large results left to the process's `_Exit` (`keep_until_exit`) or freed on a
//   thread of their own (`free_aside`) rather than piece by piece while the user waits.
// `vek` ends with `_Exit` either way (cli/run.cpp): nothing of its own needs a destructor run at
// exit, and threads freeing memory aside may still be running then.
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace vek::util {

// Whether the tricks are on: the build option, fixed for the program.
[[nodiscard]] bool process_tricks();

// The allocator's settings for a whole command, set once at the start of `vek`.
void tune_memory_at_start();

// Leaves `value` to the end of the process: freeing a loaded state and a snapshot's rendered
// files object by object cost a status after an edit about a twentieth of its instructions.
// Only for plain memory: nothing whose destructor writes, unlocks or joins. With the tricks
// off the caller's value stays where it is and is freed as usual.
template <class T>
void keep_until_exit(T&& value) {
  static_assert(!std::is_lvalue_reference_v<T>, "hand the value over");
  if (process_tricks()) (void)new std::decay_t<T>(std::forward<T>(value));
}

// Frees what `holder` owns on a thread of its own, so the caller need not wait for a large
// structure to be taken apart. Nothing shared with the rest of the program (no static object)
// may be touched by its destructor. Without a thread to spare, or with the tricks off, the
// caller's holder is freed where it is, as usual.
template <class T>
void free_aside(T&& holder) {
  static_assert(!std::is_lvalue_reference_v<T>, "hand the value over");
  if (!process_tricks()) return;
  try {
    std::thread([owned = std::forward<T>(holder)] {}).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace vek::util
