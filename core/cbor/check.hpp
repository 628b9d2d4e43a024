#pragma once
// Whether bytes decode, without building the value: a reader that only has to know that a
// stored item is sound (and decodes it later, if ever) pays for no value tree.
#include <expected>

#include "core/cbor/cbor.hpp"

namespace vek::cbor {

// Refuses exactly what `decode` refuses, with the same error; builds nothing.
[[nodiscard]] std::expected<void, DecodeError> check(ByteView input);

}  // namespace vek::cbor
