#pragma once
// An object stored as a loose file even while a write batch is open.
#include "core/store/store.hpp"

namespace vek {

// `put`, but a new object becomes a loose file at once, batch or not: a large body is written
// as it is, with no compressed copy of it made and held beside it. Nothing is written when the
// store or the open batch holds the object already. Not for a batch that may be discarded: the
// file stays.
[[nodiscard]] StoreResult<Hash> put_loose(Store& store, ObjectKind kind, ByteView body);

}  // namespace vek
