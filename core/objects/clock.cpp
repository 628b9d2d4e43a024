/*
 * Reads the system clock in whole milliseconds, and converts an Hlc to and from a two-key CBOR map
 * with wall time at 0 and logical at 1.
 */
#include "core/objects/clock.hpp"

#include <chrono>

#include "core/objects/fields.hpp"
#include "core/objects/types.hpp"

namespace vek {

namespace objects {

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Without the test, the cast would wrap a negative count to a huge time: -1 would become
  // 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace objects

objects::ObjResult<Hlc> Hlc::from_value(const cbor::Value& v) {
  VEK_TRY(auto m, objects::as_map(v, "hlc"));
  VEK_TRY(auto wall, objects::u64_field(*m, 0, "hlc.wall_ms"));
  VEK_TRY(auto logical, objects::u32_field(*m, 1, "hlc.logical"));
  return Hlc{wall, logical};
}

cbor::Value Hlc::to_value() const {
  cbor::Map m;
  m.emplace(0, cbor::Value::uint(wall_ms));
  m.emplace(1, cbor::Value::uint(logical));
  return cbor::Value::map(std::move(m));
}

}  // namespace vek
