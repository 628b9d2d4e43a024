#pragma once
// Graphs built for a caller that uses each once (to render it, say) and lets it go: what is
// held at once is the graphs in flight, not every graph of the list.
#include <cstddef>
#include <functional>
#include <span>

#include "core/objects/schema.hpp"
#include "core/objects/types.hpp"

namespace vek {

class BlobSource;
class FileGraph;
class State;

namespace state {

// Called with the node's position in the list and its graph, on the thread that built it.
using GraphSink = std::function<void(std::size_t, FileGraph&&)>;

// The same graphs as State::read_graphs_of, each handed to `sink` as soon as it is built and
// freed when the sink returns; the state is not changed. Long lists are built on the pool, so
// the sink must be safe to call from several threads at once. A failure is returned once every
// build has ended: graphs handed over before it stay handed over.
[[nodiscard]] objects::ObjResult<void> each_graph_of(const State& state, std::span<const NodeId> nodes,
                                                     BlobSource& source, const GraphSink& sink);

}  // namespace state
}  // namespace vek
