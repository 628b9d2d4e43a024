#pragma once
// The file graph a state holds built for a node, without stopping on one it left unbuilt.
#include <cstdint>

#include "core/state/state.hpp"

namespace vek::snapshot {

// None when the state has no graph for the node or only a deferred one.
inline const FileGraph* loaded_graph(const State& state, const NodeId& node) {
  if (state.deferred && state.deferred->contains(node)) return nullptr;
  auto it = state.graphs.find(node);
  return it == state.graphs.end() ? nullptr : it->second.get();
}

// A delete range comes from a stored change, so its length is not to be trusted: rendering
// stops after this many lines of one range.
inline constexpr std::uint32_t kMaxRenderedRange = 1u << 20;

inline std::uint32_t rendered_end(const AtomRange& r) {
  if (r.to <= r.from) return r.from;
  return r.to - r.from > kMaxRenderedRange ? r.from + kMaxRenderedRange : r.to;
}

}  // namespace vek::snapshot
