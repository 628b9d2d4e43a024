#pragma once
// A command's large results left to the end of the process: `vek` ends with `_Exit`, and freeing
// a loaded state and a snapshot's rendered files object by object cost a status after an edit
// about a twentieth of its instructions. Only for plain memory: nothing whose destructor writes,
// unlocks or joins.
#include <type_traits>
#include <utility>

namespace vek::cli {

template <class T>
void keep_until_exit(T&& value) {
  static_assert(!std::is_lvalue_reference_v<T>, "hand the value over");
  (void)new std::decay_t<T>(std::forward<T>(value));
}

}  // namespace vek::cli
