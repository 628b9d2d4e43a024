#pragma once
// Fields of the tree tables read straight from a state index's bytes, checked as the full
// decode checks them, for the readers that work on the tables in place.
#include <cstdint>
#include <cstring>

#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/schema.hpp"
#include "core/util/bytes.hpp"
#include "core/util/utf8.hpp"

namespace vek::tree::stored {

inline NodeId node_at(const std::uint8_t* p) {
  NodeId n;
  std::memcpy(n.bytes.data(), p, 16);
  return n;
}

inline Hash hash_at(const std::uint8_t* p) {
  Hash h;
  std::memcpy(h.bytes.data(), p, 32);
  return h;
}

// A placement name as the full decode accepts it: UTF-8 (plain ASCII needs no closer look)
// and a valid name.
inline bool good_name(ByteView raw) {
  std::uint8_t any = 0;
  for (std::uint8_t b : raw) any |= b;
  if ((any & 0x80) != 0 && !utf8::is_valid(raw)) return false;
  return objects::check_placement_name(as_text(raw)).has_value();
}

}  // namespace vek::tree::stored
