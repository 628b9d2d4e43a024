#pragma once
// The object hashes of a list of changes, in list order.
#include <span>
#include <vector>

#include "core/objects/types.hpp"

namespace vek::objects {

// Each change encoded and named as an object of kind change.
std::vector<Hash> change_ids(std::span<const Change> changes);

}  // namespace vek::objects
