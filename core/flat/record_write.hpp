#pragma once
// One file record as a state index's block of records holds it.
#include "core/state/deferred.hpp"
#include "core/util/bytes.hpp"

namespace vek::flat {

// Appends the node id, the record and its graph key; a record that still holds its stored
// bytes is copied as stored. False when the record cannot be stored (an insert that holds its
// lines): `out` then holds part of it.
bool write_record(Bytes& out, const NodeId& node, const DeferredGraph& d);

}  // namespace vek::flat
