#pragma once
// What went wrong without stopping the work (a cache found damaged and rebuilt), for the user
// to hear of. The core prints nothing of its own: it leaves the text here, and the command line
// shows each one as a warning.
#include <string>
#include <vector>

namespace vek::util {

// Keeps one warning; any thread may call it.
void warn(std::string text);
// The warnings kept so far, in the order they came; taking them clears the list.
std::vector<std::string> take_warnings();

}  // namespace vek::util
