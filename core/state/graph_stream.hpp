#pragma once
// Graphs built for a caller that uses each once (to render it, say) and lets it go: what is
// held at once is the graphs in flight, not every graph of the list.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/lines/lines.hpp"
#include "core/objects/schema.hpp"
#include "core/objects/types.hpp"
#include "core/util/bytes.hpp"

namespace vek {

class BlobSource;
class FileGraph;
class State;

namespace state {

// Called with the node's position in the list and its graph, on the thread that built it.
using GraphSink = std::function<void(std::size_t, FileGraph&&)>;
// Called likewise with the graph's encoding (FileGraph::encode_to's bytes).
using EncodedSink = std::function<void(std::size_t, Bytes&&)>;

// The same graphs as State::read_graphs_of, each handed to `sink` as soon as it is built and
// freed when the sink returns; the state is not changed. Long lists are built on the pool, so
// the sink must be safe to call from several threads at once. A failure is returned once every
// build has ended: graphs handed over before it stay handed over.
[[nodiscard]] objects::ObjResult<void> each_graph_of(const State& state, std::span<const NodeId> nodes,
                                                     BlobSource& source, const GraphSink& sink);

// each_graph_of in two steps: the graphs' inputs read from the source (and their texts filled
// in), then the graphs built from them. The build reads nothing more from the source, so one
// list may be built while the inputs of the next are read.
class GatheredGraphs {
 public:
  // How many graphs the build will hand over.
  [[nodiscard]] std::size_t size() const;

 private:
  std::shared_ptr<void> impl;
  friend objects::ObjResult<GatheredGraphs> gather_graphs_of(const State&, std::span<const NodeId>, BlobSource&);
  friend objects::ObjResult<void> build_gathered(GatheredGraphs, BlobSource&, const GraphSink&);
  friend objects::ObjResult<void> encode_gathered(GatheredGraphs, BlobSource&, const EncodedSink&);
};

// The first step for `nodes` of `state`: what a build needs, and nothing built yet.
[[nodiscard]] objects::ObjResult<GatheredGraphs> gather_graphs_of(const State& state, std::span<const NodeId> nodes,
                                                                  BlobSource& source);
// The second: each graph handed to `sink` as each_graph_of does (the source is asked only to
// keep graphs, where it keeps them).
[[nodiscard]] objects::ObjResult<void> build_gathered(GatheredGraphs gathered, BlobSource& source,
                                                      const GraphSink& sink);
// As build_gathered, each graph handed over encoded. A graph whose base is a graph blob is
// grown from the blob's bytes by its edits, without being decoded, built and encoded again (the
// bytes are the same); where the source keeps graphs, or the blob is not in the encoder's form,
// it is built.
[[nodiscard]] objects::ObjResult<void> encode_gathered(GatheredGraphs gathered, BlobSource& source,
                                                       const EncodedSink& sink);

// A file whose graph is nothing but one change's insert of all its lines: no base graph, no
// other edit. What it renders is those lines, and its view follows from them alone.
struct WholeInsert {
  Hash change{};
  Lines lines;
};
// The node's whole insert, its lines read from the source, where its record (not built) is one
// and holds `min_lines` lines or more; none for any other record.
[[nodiscard]] objects::ObjResult<std::optional<WholeInsert>> whole_insert_of(const State& state, const NodeId& node,
                                                                             BlobSource& source, std::size_t min_lines);

}  // namespace state
}  // namespace vek
