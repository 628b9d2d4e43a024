// Graphs handed over one at a time are the graphs read all at once: same bytes, each once, in
// the same error cases the same error.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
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

// Handed over encoded, each graph is the built graph's encoding: files whose first change
// inserts all their lines (inline or from a text blob) and later changes that add and delete,
// built on the pool and on the calling thread.
TEST(GraphStream, EncodedHandOverIsTheBuiltGraphsEncoding) {
  ManyFiles t;
  const std::vector<NodeId> few{node(3), node(1), node(9)};
  for (const auto& nodes : {std::span<const NodeId>(t.nodes), std::span<const NodeId>(few)}) {
    auto read = t.history.read_graphs_of(nodes, t.fx.blobs());
    ASSERT_TRUE(read) << read.error().to_string();
    auto gathered = state::gather_graphs_of(t.history, nodes, t.fx.blobs());
    ASSERT_TRUE(gathered) << gathered.error().to_string();
    std::mutex mu;
    std::map<std::size_t, Bytes> got;
    auto encoded = state::encode_gathered(std::move(*gathered), t.fx.blobs(), [&](std::size_t i, Bytes&& b) {
      std::lock_guard lock(mu);
      got.emplace(i, std::move(b));
    });
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    ASSERT_EQ(got.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SCOPED_TRACE(i);
      Bytes built;
      (*read)[i].second.encode_to(built);
      EXPECT_EQ(got[i], built);
    }
  }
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

// A source that cannot read the given changes: a build that needs their texts fails.
struct Refusing : ForwardingBlobSource {
  std::set<Hash> refused;
  explicit Refusing(BlobSource& inner) : ForwardingBlobSource(inner) {}
  StoreResult<std::shared_ptr<const store::ObjectView>> view_object(const Hash& id) override {
    if (refused.contains(id)) return std::unexpected(StoreError::not_found(id));
    return ForwardingBlobSource::view_object(id);
  }
};

// The record with the entries at `first` moved to the front, their text references with them.
std::shared_ptr<DeferredGraph> moved_first(const DeferredGraph& r, const std::vector<std::size_t>& first) {
  std::vector<std::size_t> order = first;
  for (std::size_t i = 0; i < r.pending.size(); ++i)
    if (std::find(first.begin(), first.end(), i) == first.end()) order.push_back(i);
  std::vector<std::size_t> ref_start{0};
  for (const auto& p : r.pending) {
    std::size_t n = 0;
    for (const auto& e : p.edits) n += e.tag == Edit::Tag::Insert && e.lines.len() == 0 ? 1 : 0;
    ref_start.push_back(ref_start.back() + n);
  }
  auto out = std::make_shared<DeferredGraph>();
  out->base = r.base;
  for (std::size_t i : order) {
    out->pending.push_back(r.pending[i]);
    for (std::size_t t = ref_start[i]; t < ref_start[i + 1]; ++t) out->text_refs.push_back(r.text_refs[t]);
  }
  return out;
}

// A load that applies changes by hash can list a file's newest changes before the ones a kept
// graph holds. The entries oldest by clock are then tried as the kept graph's, its key deciding:
// the build reads none of the changes the kept graph holds and gives the full state's graph.
TEST(GraphStream, StartsFromAKeptGraphWhoseEntriesComeFirstByClock) {
  struct Case {
    const char* what;
    bool late_is_newest;  // the two changes after the kept graph carry the newest clocks
  } cases[] = {{"clocks in commit order", true}, {"clocks that put the late changes first", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RepoFixture fx;
    State full = State::new_full(), history = State::new_history_only();
    auto stamped = [](Change ch, std::uint64_t wall) {
      ch.hlc.wall_ms = wall;
      return ch;
    };
    fx.apply_both(stamped(mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "a\n")}), 100),
                  full, history);
    for (int i = 0; i < 12; ++i)
      fx.apply_both(stamped(mk_change({}, {}, {insert_at_start(node(1), "line " + std::to_string(i) + "\n")},
                                      "edit " + std::to_string(i)),
                            101 + i),
                    full, history);
    const std::vector<NodeId> one{node(1)};
    RepoBlobSource keeping(fx.repo(), RepoBlobSource::Kept::OfferAndKeep);
    Collected first;
    ASSERT_TRUE(state::each_graph_of(history, one, keeping, first.sink()));
    ASSERT_EQ(keeping.kept_graphs(node(1)).size(), 1u);
    Refusing refusing(keeping);
    for (const auto& p : history.deferred->at(node(1))->pending) refusing.refused.insert(p.change);

    for (int i = 0; i < 2; ++i)
      fx.apply_both(stamped(mk_change({}, {}, {insert_at_start(node(1), "late " + std::to_string(i) + "\n")},
                                      "late " + std::to_string(i)),
                            c.late_is_newest ? 200 + i : 1 + i),
                    full, history);
    const auto& grown = *history.deferred->at(node(1));
    ASSERT_EQ(grown.pending.size(), 15u);
    (*history.deferred)[node(1)] = moved_first(grown, {13, 14});
    const Bytes want = graph_bytes(*full.file_graph(node(1)));

    // Without the held changes' texts only the kept graph can serve, and only when the clocks
    // name its entries.
    Collected got;
    auto built = state::each_graph_of(history, one, refusing, got.sink());
    EXPECT_EQ(built.has_value(), c.late_is_newest);
    if (built) {
      EXPECT_EQ(got.bytes[0], want);
    }
    // From any source that can read every change: the full state's graph.
    RepoBlobSource plain(fx.repo(), RepoBlobSource::Kept::None);
    for (BlobSource* source : {static_cast<BlobSource*>(&keeping), static_cast<BlobSource*>(&plain)}) {
      Collected again;
      ASSERT_TRUE(state::each_graph_of(history, one, *source, again.sink()));
      EXPECT_EQ(again.bytes[0], want);
    }
  }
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
