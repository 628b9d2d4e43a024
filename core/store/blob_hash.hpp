#pragma once
// The id a content would get as a stored blob, computed without storing anything.
#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"

namespace vek::repo {

// Chunks by `chunk::split`, each named as a chunk object, listed in a `Blob` record named as
// a blob object: the hash that storing the same bytes returns.
[[nodiscard]] Hash blob_hash(ByteView content);

}  // namespace vek::repo
