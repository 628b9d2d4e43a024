#pragma once
// Many objects read side by side, each handed over as soon as it is read.
#include <cstddef>
#include <functional>
#include <span>

#include "core/store/store.hpp"

namespace vek::store {

// What Store::read_many returns for each id, handed to `take(i, result)` on the thread that
// read it instead of held until all are: a pass over many objects that keeps only a verdict on
// each holds one body per thread, and the threads never wait for one another between batches.
// `take` must be safe to call from several threads at once; an object looked for again (found
// nowhere, or moved by another process meanwhile) is read with read_object on the calling
// thread after the others.
using TakeObject = std::function<void(std::size_t, StoreResult<StoredObject>&&)>;
void read_each(Store& store, std::span<const Hash> ids, const TakeObject& take);

}  // namespace vek::store
