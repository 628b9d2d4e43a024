/*
 * Exercises states that keep a file's history as a record, a base plus pending edits, and build
 * the graph only on request. The key tests fix which bytes a record's key is hashed from, and when
 * a graph built from a record keeps that key, changes it or has none. The loader tests apply the
 * same changes to a full state and a history-only one, build the second one's graphs from blobs,
 * and compare encoded bytes. Reading must leave the state alone, loading swaps records for graphs,
 * and a failed load must leave the records in place.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/unit/history_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
const NodeId kRoot{};

// The key as the format defines it, from the bytes alone.
Hash expected_key(const NodeId& n, ByteView tail) {
  hash::Hasher h;
  // The length 16 takes in the final NUL, which is part of the hashed prefix; a view made from the
  // pointer alone would stop at 15.
  h.update(as_bytes(std::string_view("vek graph key 1\0", 16)));
  h.update(n.view());
  h.update(tail);
  return h.finalize();
}

// The pending entries carry hashes but no edits. That is enough for the key tests, because a key
// is made from the hashes and not from what the edits do.
std::shared_ptr<DeferredGraph> record(GraphBase base, std::vector<Hash> pending) {
  auto d = std::make_shared<DeferredGraph>();
  d->base = std::move(base);
  for (const auto& h : pending) d->pending.push_back(PendingEdits{h, {}});
  return d;
}

// A key describes a record. A full state keeps none, and a graph placed straight into `graphs` has
// none behind it.
TEST(GraphKey, FullStatesAndLoadedGraphsHaveNone) {
  State full = State::new_full();
  EXPECT_FALSE(full.graph_key(node(1)).has_value());
  State h = State::new_history_only();
  h.graphs[node(1)] = std::make_shared<FileGraph>();
  EXPECT_FALSE(h.graph_key(node(1)).has_value());
}

TEST(GraphKey, FollowsTheDefinition) {
  State s = State::new_history_only();
  const std::uint8_t zero = 0;
  // A node with neither a graph nor a record still has a key; its tail is a single zero byte with
  // no count after it.
  EXPECT_EQ(s.graph_key(node(1)), expected_key(node(1), ByteView(&zero, 1)));

  (*s.deferred)[node(2)] = record(GraphBase::none(), {});
  Bytes none_tail(9, 0);  // base none, then a count of 0 as eight bytes
  EXPECT_EQ(s.graph_key(node(2)), expected_key(node(2), none_tail));
  EXPECT_NE(s.graph_key(node(2)), s.graph_key(node(1)));

  (*s.deferred)[node(3)] = record(GraphBase::from_blob(change(9)), {change(2), change(1), change(2)});
  // The pending hashes 2, 1, 2 are hashed sorted and without the repeat. The tail is therefore the
  // tag 1, the blob's hash, the count 2 as eight little-endian bytes, then change 1 and change 2.
  Bytes blob_tail{1};
  append(blob_tail, change(9).view());
  blob_tail.insert(blob_tail.end(), {2, 0, 0, 0, 0, 0, 0, 0});
  append(blob_tail, change(1).view());
  append(blob_tail, change(2).view());
  EXPECT_EQ(s.graph_key(node(3)), expected_key(node(3), blob_tail));

  cbor::Value v = FileGraph().encode();
  (*s.deferred)[node(4)] = record(GraphBase::from_value(v), {});
  // An inline base is hashed as the tag 2 and its full CBOR bytes, followed by eight zero bytes
  // for the empty pending list.
  Bytes inline_tail{2};
  append(inline_tail, cbor::encode(v));
  inline_tail.insert(inline_tail.end(), 8, 0);
  EXPECT_EQ(s.graph_key(node(4)), expected_key(node(4), inline_tail));
}

TEST(GraphKey, OrderOfPendingChangesDoesNotMatter) {
  State s = State::new_history_only();
  (*s.deferred)[node(1)] = record(GraphBase::from_blob(change(9)), {change(1), change(2), change(3)});
  (*s.deferred)[node(2)] = record(GraphBase::from_blob(change(9)), {change(3), change(1), change(2)});
  auto a = s.graph_key(node(1)), b = s.graph_key(node(2));
  // The node is part of the key; the same record under one node gives one key.
  EXPECT_NE(a, b);
  (*s.deferred)[node(2)] = record(GraphBase::from_blob(change(9)), {change(3), change(1), change(2)});
  (*s.deferred)[node(1)] = record(GraphBase::from_blob(change(9)), {change(2), change(3), change(1)});
  // `a` was taken with the order 1, 2, 3 and the record now holds 2, 3, 1, so equality here comes
  // from the sorting and not from a record left as it was.
  EXPECT_EQ(s.graph_key(node(1)), a);
}

TEST(GraphKey, AppendingChangesItAndLoadingRemovesIt) {
  RepoFixture fx;
  State full = State::new_full(), s = State::new_history_only();
  fx.apply_both(mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "a\n")}), full, s);
  auto k1 = s.graph_key(node(1));
  ASSERT_TRUE(k1);
  EXPECT_EQ(s.graph_key(node(1)), k1);  // cached, the same
  // Records are held through shared pointers. Applying the next change to `s` must not write into
  // a record the clone may share, or the clone's key would move with it.
  State copy = s.clone();
  fx.apply_both(mk_change({}, {}, {insert_at_start(node(1), "b\n")}, "second"), full, s);
  EXPECT_NE(s.graph_key(node(1)), k1);
  EXPECT_EQ(copy.graph_key(node(1)), k1);  // the copy's record was not touched
  // A graph built from its record keeps the record's key, and grows it as a record would: the
  // same key as a state that never built it, after one more change as before.
  State unbuilt = s.clone();
  // Taken before the build, so the check after it compares a record's key with the key of the
  // graph made from that record.
  const auto k2 = s.graph_key(node(1));
  const NodeId n1 = node(1);
  ASSERT_TRUE(s.load_graphs_of(std::span(&n1, 1), fx.blobs()));
  EXPECT_EQ(s.graph_key(node(1)), k2);
  auto third = mk_change({}, {}, {insert_at_start(node(1), "c\n")}, "third");
  // The change is stored once and applied by hand, because it has to reach two history-only states
  // under the same hash: one that built its graph and one that still has the record.
  const Hash third_hash = fx.store_change(third);
  s.apply_change(third_hash, third);
  unbuilt.apply_change(third_hash, third);
  EXPECT_EQ(s.graph_key(node(1)), unbuilt.graph_key(node(1)));
  EXPECT_NE(s.graph_key(node(1)), k2);
  // A graph put in place any other way has no key.
  s.graphs.insert_or_assign(node(1), std::make_shared<FileGraph>(*s.graphs.at(node(1))));
  // The copied graph has the same content, but the key belongs to the link between a graph and its
  // record, and replacing the graph cuts that link.
  EXPECT_FALSE(s.graph_key(node(1)));
  EXPECT_FALSE(full.graph_key(node(1)));
}

// A graph built from its record and let go of leaves the state as before the build: the record
// stands again under the same key and builds the same graph. One grown since, or put in place
// any other way, stays.
TEST(GraphKey, LettingGoOfABuiltGraphRestoresItsRecord) {
  RepoFixture fx;
  State full = State::new_full(), s = State::new_history_only();
  fx.apply_both(mk_change({}, {mk_file(node(1), kRoot, "f"), mk_file(node(2), kRoot, "g")},
                          {insert_at_start(node(1), "a\n"), insert_at_start(node(2), "x\n")}),
                full, s);
  fx.apply_both(mk_change({}, {}, {insert_at_start(node(1), "b\n")}, "second"), full, s);
  const auto key = s.graph_key(node(1));
  ASSERT_TRUE(key);
  // Both files are built: node 1 is let go of and rebuilt, while node 2 stays built so that it can
  // grow later in the test.
  const NodeId nodes[] = {node(1), node(2)};
  ASSERT_TRUE(s.load_graphs_of(nodes, fx.blobs()));
  // The bytes are saved now because the graph itself is about to be dropped; the second build is
  // compared with them.
  Bytes built;
  s.graphs.at(node(1))->encode_to(built);

  // False means that nothing was let go of. The test meets it in four cases: no graph at all, a
  // record already in place, a graph grown since its build, and a graph put in by hand.
  EXPECT_FALSE(s.let_go_of_graph(node(3)));  // nothing there
  ASSERT_TRUE(s.let_go_of_graph(node(1)));
  EXPECT_FALSE(s.graphs.contains(node(1)));
  EXPECT_TRUE(s.deferred->contains(node(1)));
  EXPECT_EQ(s.graph_key(node(1)), key);
  EXPECT_FALSE(s.let_go_of_graph(node(1)));  // a record already
  ASSERT_TRUE(s.load_graphs_of(std::span(&nodes[0], 1), fx.blobs()));
  Bytes again;
  s.graphs.at(node(1))->encode_to(again);
  EXPECT_EQ(again, built);
  // Comparing with the full state as well shows that the rebuilt graph is correct, and not merely
  // the same as the first build.
  Bytes expected;
  full.graphs.at(node(1))->encode_to(expected);
  EXPECT_EQ(again, expected);

  // Grown since its build: the graph is more than its record, and stays.
  auto third = mk_change({}, {}, {insert_at_start(node(2), "y\n")}, "third");
  const Hash third_hash = fx.store_change(third);
  s.apply_change(third_hash, third);
  EXPECT_FALSE(s.let_go_of_graph(node(2)));
  EXPECT_TRUE(s.graphs.contains(node(2)));
  // Put in place any other way: no record stands for it.
  s.graphs.insert_or_assign(node(1), std::make_shared<FileGraph>(*s.graphs.at(node(1))));
  EXPECT_FALSE(s.let_go_of_graph(node(1)));
  EXPECT_TRUE(s.graphs.contains(node(1)));
}

// Runs in both the parent and the child process, so it must use fixed inputs only. The second
// record gives the map more than one entry, so a key that depended on map order or seeds could
// show itself.
Hash key_for_process_test() {
  State s = State::new_history_only();
  (*s.deferred)[node(1)] = record(GraphBase::from_value(FileGraph().encode()), {change(4), change(3)});
  (*s.deferred)[node(2)] = record(GraphBase::from_blob(change(7)), {change(5)});
  return *s.graph_key(node(1));
}

// Run by the test below in a fresh process, whose map seeds differ from this one's.
TEST(GraphKeyChild, WriteKey) {
  const char* out = std::getenv("VEK_TEST_KEY_OUT");
  // In an ordinary run the variable is not set, and the case skips itself instead of failing.
  if (!out) GTEST_SKIP() << "run by GraphKey.StableAcrossProcesses";
  write(out, key_for_process_test().to_hex());
}

TEST(GraphKey, StableAcrossProcesses) {
  TempDir tmp;
  auto out = tmp / "key";
  // The child replaces itself with this same test binary, filtered to the one case that writes the
  // key. If exec fails it leaves through `_exit`, which runs no destructors, so the parent's
  // temporary directory is not removed by the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("VEK_TEST_KEY_OUT", out.c_str(), 1);
    ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=GraphKeyChild.WriteKey", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A run whose only case was skipped also exits with 0, so the status shows only that the child
  // ran. The proof is the file's content, compared next.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(out), key_for_process_test().to_hex());
}


// ---- loaders

std::string big_text(char c, std::size_t lines) {
  std::string s;
  // The line number makes each line different. With 200 lines the text is 12000 bytes of filler,
  // 490 digits and 200 newlines, 12690 bytes in all.
  for (std::size_t i = 0; i < lines; ++i) s += std::string(60, c) + std::to_string(i) + "\n";
  return s;
}

// A full state and a history-only state of the same changes: small inserts (inline texts), a
// large one (a text blob) and a delete.
struct TwoStates {
  RepoFixture fx;
  State full = State::new_full();
  State history = State::new_history_only();
  TwoStates() {
    fx.apply_both(mk_change({}, {mk_file(node(1), kRoot, "f"), mk_file(node(2), kRoot, "g")},
                            {insert_at_start(node(1), "a\nb\nc\n"), insert_at_start(node(2), big_text('x', 200))}),
                  full, history);
    // `first_change()` is evaluated after the first change has been applied, which it needs in
    // order to find the hash. The range 1 to 2 of that change removes the line "b".
    fx.apply_both(mk_change({}, {}, {insert_at_start(node(1), "d\n"), Edit::remove(node(1), {AtomRange{
                                                                             first_change(), 1, 2}})},
                            "second"),
                  full, history);
  }
  // Finds the change by its message: "m" is what `mk_change` puts there when none is given, and
  // the other change passes "second". A hash of zeros comes back if no change matches.
  Hash first_change() {
    Hash h{};
    for (const auto& [hash, meta] : full.changes)
      if (meta->message == "m") h = hash;
    return h;
  }
};

TEST(DeferredLoad, BuildsTheSameGraphsAsAFullState) {
  TwoStates t;
  ASSERT_EQ(t.history.deferred->size(), 2u);
  // Asked for in the order 2, 1 on purpose: the results must follow the request and not the order
  // of the ids.
  const std::vector<NodeId> nodes{node(2), node(1)};
  auto read = t.history.read_graphs_of(nodes, t.fx.blobs());
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].first, node(2));
  EXPECT_EQ(graph_bytes((*read)[0].second), graph_bytes(*t.full.file_graph(node(2))));
  EXPECT_EQ(graph_bytes((*read)[1].second), graph_bytes(*t.full.file_graph(node(1))));
  EXPECT_EQ(t.history.deferred->size(), 2u);  // reading changes nothing

  // Node 1 is asked for twice and node 7 is unknown. The load still succeeds, takes exactly one
  // record away, and makes no graph for node 7.
  const std::vector<NodeId> one{node(1), node(1), node(7)};
  ASSERT_TRUE(t.history.load_graphs_of(one, t.fx.blobs()));
  EXPECT_TRUE(t.history.history_only());
  EXPECT_EQ(t.history.deferred->size(), 1u);
  EXPECT_EQ(graph_bytes(*t.history.file_graph(node(1))), graph_bytes(*t.full.file_graph(node(1))));
  EXPECT_EQ(t.history.graphs.count(node(7)), 0u);

  ASSERT_TRUE(t.history.load_graphs(t.fx.blobs()));
  // Loading some of the nodes leaves the state history-only; it stops being so once `load_graphs`
  // has built what remained.
  EXPECT_FALSE(t.history.history_only());
  EXPECT_EQ(graph_bytes(*t.history.file_graph(node(2))), graph_bytes(*t.full.file_graph(node(2))));
  EXPECT_EQ(t.history.materialize().files.size(), t.full.materialize().files.size());
}

// Enough files for their texts to be filled in side by side: small inserts (inline texts) and
// large ones (text blobs) mixed across files and changes, as a full state builds them and as
// reading each file alone does.
TEST(DeferredLoad, ManyFilesAtOnceBuildWhatEachAloneBuilds) {
  RepoFixture fx;
  State full = State::new_full();
  State history = State::new_history_only();
  constexpr int kFiles = 48;
  std::vector<NodeId> nodes;
  std::vector<TreeOp> files;
  std::vector<Edit> first, second;
  for (int i = 0; i < kFiles; ++i) {
    nodes.push_back(node(static_cast<std::uint8_t>(10 + i)));
    files.push_back(mk_file(nodes.back(), kRoot, "f" + std::to_string(i)));
    // Sizes are mixed by index. File 12 gets a large text in both changes, file 6 a small then a
    // large one, file 3 two small ones, and file 4 a single large one.
    first.push_back(insert_at_start(nodes.back(), i % 4 == 0 ? big_text('a' + static_cast<char>(i % 26), 120)
                                                              : "one " + std::to_string(i) + "\n"));
    if (i % 3 == 0)
      second.push_back(insert_at_start(nodes.back(), i % 2 == 0 ? big_text('z', 90) : "two\n"));
  }
  fx.apply_both(mk_change({}, files, first), full, history);
  fx.apply_both(mk_change({}, {}, second, "second"), full, history);
  ASSERT_GE(nodes.size(), 32u);

  auto together = history.read_graphs_of(nodes, fx.blobs());
  ASSERT_TRUE(together) << together.error().to_string();
  ASSERT_EQ(together->size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    // The same state can be read again file by file, because reading does not use up its records.
    auto alone = history.read_graphs_of(std::span(nodes).subspan(i, 1), fx.blobs());
    ASSERT_TRUE(alone) << alone.error().to_string();
    EXPECT_EQ((*together)[i].first, nodes[i]);
    EXPECT_EQ(graph_bytes((*together)[i].second), graph_bytes((*alone)[0].second));
    EXPECT_EQ(graph_bytes((*together)[i].second), graph_bytes(*full.file_graph(nodes[i])));
  }
}

TEST(DeferredLoad, FullAndEmptyStates) {
  RepoFixture fx;
  State full = State::new_full();
  const std::vector<NodeId> nodes{node(1)};
  EXPECT_TRUE(full.load_graphs_of(nodes, fx.blobs()));
  EXPECT_TRUE(full.load_graphs(fx.blobs()));
  // A full state has nothing to read from, so the result is an empty list and not one entry per
  // node asked for.
  EXPECT_TRUE(full.read_graphs_of(nodes, fx.blobs())->empty());

  State empty = State::new_history_only();
  ASSERT_TRUE(empty.load_graphs(fx.blobs()));
  EXPECT_FALSE(empty.history_only());

  State h = State::new_history_only();
  // Unlike loading, reading answers once per place in the request: a repeated node comes back
  // twice, and a node without history comes back as an empty graph.
  const std::vector<NodeId> twice{node(3), node(3)};
  auto read = h.read_graphs_of(twice, fx.blobs());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(graph_bytes((*read)[0].second), graph_bytes(FileGraph()));
  EXPECT_EQ(graph_bytes((*read)[1].second), graph_bytes(FileGraph()));
}

TEST(DeferredLoad, GraphBlobBase) {
  TwoStates t;
  // The finished graph's encoding becomes the base of a record with no pending edits, so building
  // it must give back exactly these bytes.
  Bytes enc = graph_bytes(*t.full.file_graph(node(1)));
  auto blob = t.fx.repo().store_blob(enc);
  ASSERT_TRUE(blob);
  State s = State::new_history_only();
  (*s.deferred)[node(1)] = record(GraphBase::from_blob(*blob), {});
  const std::vector<NodeId> n{node(1)};
  auto read = s.read_graphs_of(n, t.fx.blobs());
  ASSERT_TRUE(read);
  EXPECT_EQ(graph_bytes((*read)[0].second), enc);

  // The extra byte comes after a complete value. The blob can still be stored and fetched, and it
  // is the decoding that fails, with a Cbor error and not the Schema kind of the cases below.
  Bytes trailing = enc;
  trailing.push_back(0);
  auto bad = t.fx.repo().store_blob(trailing);
  (*s.deferred)[node(1)] = record(GraphBase::from_blob(*bad), {});
  auto err = s.read_graphs_of(n, t.fx.blobs());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, ObjectError::Kind::Cbor);
  EXPECT_EQ(err.error().cbor.kind, cbor::DecodeError::Kind::TrailingBytes);
}

TEST(DeferredLoad, ErrorsLeaveTheStateAsItWas) {
  TwoStates t;
  const Hash some_change = t.first_change();
  // The insert's own `Lines()` is empty, so its text has to come through `text_refs`; each case
  // passes references that are absent or cannot be followed.
  auto insert_record = [](std::vector<TextRef> refs) {
    auto d = std::make_shared<DeferredGraph>();
    d->pending.push_back(PendingEdits{change(3), {Edit::insert(node(5), Vertex::start(), Vertex::end(), Lines())}});
    d->text_refs = std::move(refs);
    return d;
  };
  // The stored change's length in bytes. An end of one more than this is the smallest one that
  // lies outside the change.
  auto change_len = t.fx.repo().read_change(some_change).value()->size();
  struct Case {
    std::string name;
    std::shared_ptr<DeferredGraph> rec;
    std::string message;
  } cases[] = {
      {"no text ref", insert_record({}), "an insert's text is missing"},
      {"start after end", insert_record({TextRef::inline_ref(some_change, 10, 5)}),
       "an inline insert lies outside its change"},
      {"end past the change",
       insert_record({TextRef::inline_ref(some_change, 0, static_cast<std::uint32_t>(change_len + 1))}),
       "an inline insert lies outside its change"},
      {"missing change", insert_record({TextRef::inline_ref(change(99), 0, 1)}), "change " + change(99).to_hex_prefix(12)},
      {"missing graph blob", record(GraphBase::from_blob(change(98)), {}), "graph and text blobs: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case plants its record in a fresh clone, so one bad record cannot affect the next case.
    State s = t.history.clone();
    (*s.deferred)[node(5)] = c.rec;
    auto before = s.graph_key(node(1));
    // Node 1 is sound and comes before the broken node 5. A loader that put graphs in place as it
    // went would already have taken node 1's record when node 5 failed.
    const std::vector<NodeId> nodes{node(1), node(5)};
    auto r = s.read_graphs_of(nodes, t.fx.blobs());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ObjectError::Kind::Schema);
    // Only the start of the message is compared, since what follows can be text from the layer
    // that failed to find the object.
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    auto l = s.load_graphs_of(nodes, t.fx.blobs());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), r.error());
    ASSERT_FALSE(s.load_graphs(t.fx.blobs()));
    // Nothing was taken: the records are still there and still give their keys.
    EXPECT_TRUE(s.history_only());
    // Two records come from the shared changes and the third is the one planted for this case.
    EXPECT_EQ(s.deferred->size(), 3u);
    EXPECT_TRUE(s.graphs.empty());
    EXPECT_EQ(s.graph_key(node(1)), before);
  }
}

}  // namespace
}  // namespace vek
