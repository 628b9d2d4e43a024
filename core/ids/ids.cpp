/*
 * Converts 16-byte identifiers to and from hex and draws random ones.
 */
#include "core/ids/ids.hpp"

#include <sodium.h>

#include "core/util/hex.hpp"

namespace vek {
namespace ids {

std::string to_hex(const Id16Bytes& id) { return hex::encode(id); }

std::optional<Id16Bytes> from_hex(std::string_view text) {
  Id16Bytes out;
  if (!hex::decode_into(text, out)) return std::nullopt;
  return out;
}

Id16Bytes random() {
  Id16Bytes out;
  // sodium_init may be called repeatedly and returns 1 when already done; only a negative result
  // means failure, and then no id is made.
  if (sodium_init() < 0) __builtin_trap();
  randombytes_buf(out.data(), out.size());
  return out;
}

}  // namespace ids

std::string debug(const NodeId& id) { return "NodeId(" + id.to_hex_prefix(8) + ")"; }

}  // namespace vek
