/*
 * Nothing is cached or deduplicated: each call encodes every change again, and result i belongs to
 * changes[i].
 */
#include "core/objects/change_ids.hpp"

namespace vek::objects {

std::vector<Hash> change_ids(std::span<const Change> changes) {
  std::vector<Hash> out;
  out.reserve(changes.size());
  for (const auto& c : changes) out.push_back(hash::object_id(ObjectKind::Change, c.encode()));
  return out;
}

}  // namespace vek::objects
