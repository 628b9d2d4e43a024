#pragma once
// The terminal's escapers (core/util/escape.hpp), where the command line looks for them.
#include "core/util/escape.hpp"

namespace vek::ui {

using util::escape_controls;
using util::escape_path;

}  // namespace vek::ui
