#pragma once
// Bytes written out one by one, as the CBOR tests spell their inputs.
#include <initializer_list>

#include "core/util/bytes.hpp"

namespace vek::cbor {

inline Bytes B(std::initializer_list<int> xs) {
  Bytes b;
  for (int x : xs) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

}  // namespace vek::cbor
