// Graphs handed over one at a time are the graphs read all at once: same bytes, each once, in
// the same error cases the same error.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/state/graph_stream.hpp"
#include "tests/unit/history_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
const NodeId kRoot{};

std::string long_text(char c, std::size_t lines) {
  std::string s;
  for (std::size_t i = 0; i < lines; ++i) s += std::string(60, c) + std::to_string(i) + "\n";
  return s;
}

// Each position the sink was given, with the graph's bytes; a position given twice fails.
struct Collected {
  std::mutex mu;
  std::map<std::size_t, Bytes> bytes;
  int repeats = 0;
  state::GraphSink sink() {
    return [this](std::size_t i, FileGraph&& g) {
      Bytes b = graph_bytes(g);
      std::lock_guard lock(mu);
      if (!bytes.emplace(i, std::move(b)).second) ++repeats;
    };
  }
};

// The streamed graphs against read_graphs_of for the same list, position by position.
void expect_same_graphs(const State& s, std::span<const NodeId> nodes, BlobSource& source) {
  auto read = s.read_graphs_of(nodes, source);
  ASSERT_TRUE(read) << read.error().to_string();
  Collected got;
  auto streamed = state::each_graph_of(s, nodes, source, got.sink());
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  EXPECT_EQ(got.repeats, 0);
  ASSERT_EQ(got.bytes.size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.bytes[i], graph_bytes((*read)[i].second));
  }
}

// Files of every kind of base and text: inline inserts, large inserts (text blobs), deletes,
// a graph blob as base, and enough files that the builds run on the pool.
struct ManyFiles {
  RepoFixture fx;
  State full = State::new_full();
  State history = State::new_history_only();
  std::vector<NodeId> nodes;
  static constexpr std::uint32_t kFiles = 40;

  ManyFiles() {
    std::vector<TreeOp> ops;
    std::vector<Edit> edits;
    for (std::uint32_t i = 1; i <= kFiles; ++i) {
      const NodeId n = node(static_cast<std::uint8_t>(i));
      ops.push_back(mk_file(n, kRoot, "f" + std::to_string(i)));
      edits.push_back(insert_at_start(n, i % 3 == 0 ? long_text('x', 150 + i) : "a\nb\nc\n"));
      nodes.push_back(n);
    }
    fx.apply_both(mk_change({}, ops, edits), full, history);
    Hash first{};
    for (const auto& [hash, meta] : full.changes) first = hash;
    std::vector<Edit> more;
    for (std::uint32_t i = 1; i <= kFiles; i += 2)
      more.push_back(insert_at_start(node(static_cast<std::uint8_t>(i)), i % 5 == 0 ? long_text('y', 120) : "d\n"));
    more.push_back(Edit::remove(node(1), {AtomRange{first, 1, 2}}));  // the first file's first lines
    fx.apply_both(mk_change({}, {}, more, "second"), full, history);
    nodes.push_back(node(static_cast<std::uint8_t>(kFiles + 1)));  // a node the state has no record of: an empty graph
    nodes.push_back(node(2));           // a node listed twice
  }
};

TEST(GraphStream, HandsOverWhatReadGraphsOfBuilds) {
  ManyFiles t;
  expect_same_graphs(t.history, t.nodes, t.fx.blobs());
  // A short list is built on the calling thread.
  const std::vector<NodeId> few{node(3), node(1), node(9)};
  expect_same_graphs(t.history, few, t.fx.blobs());
  // The state is not changed.
  EXPECT_EQ(t.history.deferred->size(), ManyFiles::kFiles);
  EXPECT_TRUE(t.history.graphs.empty());
}

TEST(GraphStream, GraphBlobBasesAndFullStates) {
  ManyFiles t;
  State s = State::new_history_only();
  for (std::uint32_t i = 1; i <= ManyFiles::kFiles; ++i) {
    const NodeId n = node(static_cast<std::uint8_t>(i));
    auto blob = t.fx.repo().store_blob(graph_bytes(*t.full.file_graph(n)));
    ASSERT_TRUE(blob);
    auto d = std::make_shared<DeferredGraph>();
    d->base = GraphBase::from_blob(*blob);
    (*s.deferred)[n] = d;
  }
  expect_same_graphs(s, t.nodes, t.fx.blobs());

  // A full state has no records: nothing is handed over.
  Collected got;
  ASSERT_TRUE(state::each_graph_of(t.full, t.nodes, t.fx.blobs(), got.sink()));
  EXPECT_TRUE(got.bytes.empty());
}

TEST(GraphStream, StartsFromKeptGraphsAndKeepsWhatItBuilds) {
  RepoFixture fx;
  State full = State::new_full(), history = State::new_history_only();
  fx.apply_both(mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "a\n")}), full, history);
  // Enough changes to the file that its graph is kept.
  for (int i = 0; i < 12; ++i)
    fx.apply_both(mk_change({}, {}, {insert_at_start(node(1), "line " + std::to_string(i) + "\n")},
                            "edit " + std::to_string(i)),
                  full, history);
  const std::vector<NodeId> one{node(1)};
  RepoBlobSource keeping(fx.repo(), RepoBlobSource::Kept::OfferAndKeep);
  ASSERT_TRUE(keeping.kept_graphs(node(1)).empty());
  Collected first;
  ASSERT_TRUE(state::each_graph_of(history, one, keeping, first.sink()));
  ASSERT_EQ(keeping.kept_graphs(node(1)).size(), 1u);  // kept as read_graphs_of keeps it
  EXPECT_EQ(first.bytes[0], graph_bytes(*full.file_graph(node(1))));

  // One more change: the next build starts from the kept graph, and gives the full state's graph.
  fx.apply_both(mk_change({}, {}, {insert_at_start(node(1), "last\n")}, "last"), full, history);
  expect_same_graphs(history, one, keeping);
  Collected again;
  ASSERT_TRUE(state::each_graph_of(history, one, keeping, again.sink()));
  EXPECT_EQ(again.bytes[0], graph_bytes(*full.file_graph(node(1))));
}

TEST(GraphStream, FailsAsReadGraphsOfFails) {
  ManyFiles t;
  struct Case {
    std::string name;
    std::shared_ptr<DeferredGraph> rec;
  };
  auto missing_text = std::make_shared<DeferredGraph>();
  missing_text->pending.push_back(
      PendingEdits{change(3), {Edit::insert(node(99), Vertex::start(), Vertex::end(), Lines())}});
  auto missing_blob = std::make_shared<DeferredGraph>();
  missing_blob->base = GraphBase::from_blob(change(98));
  const Case cases[] = {{"an insert without its text", missing_text}, {"a missing graph blob", missing_blob}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s = t.history.clone();
    (*s.deferred)[node(99)] = c.rec;
    std::vector<NodeId> nodes = t.nodes;
    nodes.push_back(node(99));
    auto read = s.read_graphs_of(nodes, t.fx.blobs());
    ASSERT_FALSE(read);
    Collected got;
    auto streamed = state::each_graph_of(s, nodes, t.fx.blobs(), got.sink());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), read.error());
  }
}

}  // namespace
}  // namespace vek
