#pragma once
// Rendering ordered sections into a file's bytes, conflicts framed by marker lines.
#include <functional>
#include <span>
#include <string>

#include "core/graph/order.hpp"

namespace vek::lines {

// Text naming a change in marker lines (the state's change label).
using LabelSource = std::function<std::string(const Hash&)>;

Bytes render(const FileGraph& g, std::span<const Section> sections, const LabelSource& label);

}  // namespace vek::lines
