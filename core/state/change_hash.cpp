// Entry points that name a change themselves: by the object id of its canonical encoding.
#include "core/state/state.hpp"

namespace vek {

namespace {
Hash change_hash(const Change& change) { return hash::object_id(ObjectKind::Change, change.encode()); }
}  // namespace

std::expected<Hash, MissingDependency> State::add_change(const Change& change) {
  return add_change_hashed(change_hash(change), change);
}

Hash State::apply_inline(const Change& change) {
  Hash h = change_hash(change);
  apply_change(h, change);
  return h;
}

}  // namespace vek
