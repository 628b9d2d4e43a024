#pragma once
// The snapshot: the files of a workspace recorded as its working-copy change.
#include <cstdint>
#include <vector>

#include "core/objects/types.hpp"
#include "core/ops/snapshot/builder.hpp"
#include "core/ops/snapshot/path_change.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"

namespace vek {

struct WorkingCopySnapshot {
  Change change;                          // the new working-copy change
  snapshot::RenderedBase rendered;        // the base as files
  std::vector<PathChange> path_changes;   // sorted by path
  std::vector<Hash> extra_deps;
  State base;                             // with the file graphs the render loaded
  Hash hash{};
  bool changed = false;                   // the hash differs from the previous one
  std::uint8_t touches_conflict = 0;
};

}  // namespace vek
