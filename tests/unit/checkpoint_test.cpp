/*
 * Checks that a State survives being encoded as a checkpoint payload and loaded again, in both
 * payload versions. Version 1 holds every graph inline; version 2 takes the list from graph_blobs
 * and puts a hash in place of each graph of 2048 bytes or more. A payload is loaded in full, with
 * or without a source for those blobs, or for history, which leaves version 2 graphs deferred
 * until load_graphs is called. Round trips are judged by encoding the loaded state again and
 * comparing bytes. Malformed payloads are made by decoding a good one, editing the value and
 * encoding it again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/state/blob_source.hpp"
#include "core/store/blob_hash.hpp"
#include "tests/unit/history_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
using cbor::Value;
const NodeId kRoot{};

// A graph whose encoding is exactly `size` bytes: one line, its length adjusted.
FileGraph graph_of_size(std::size_t size) {
  // The length is searched for, since the length prefixes inside the encoding grow in steps and
  // cannot be subtracted as a constant. The encoding contains the line itself, so a line of size
  // bytes or more cannot fit and the search stops there.
  for (std::size_t len = 1; len < size; ++len) {
    FileGraph g;
    g.insert_lines(change(1), 0, Vertex::start(), Vertex::end(), text(std::string(len, 'x') + "\n"));
    if (graph_bytes(g).size() == size) return g;
  }
  // ADD_FAILURE marks the test as failed but does not leave it, so an empty graph is returned for
  // the caller to go on with.
  ADD_FAILURE() << "no graph of " << size << " bytes";
  return {};
}

// A state with a small and a large text file, a binary file's replace records and a tree.
State sample_state() {
  // The three files cover the three ways a file is stored: four bytes of text stay inline, 3001
  // bytes exceed the inline limit, and the binary file has replace records but no graph. Lists of
  // graphs therefore have two entries, not three.
  State s = State::new_full();
  s.apply_change(change(1), mk_change({}, {mk_file(node(1), kRoot, "small"), mk_file(node(2), kRoot, "big"),
                                           mk_file(node(3), kRoot, "bin")},
                                      {insert_at_start(node(1), "a\nb\n"),
                                       insert_at_start(node(2), std::string(3000, 'y') + "\n"),
                                       Edit::replace(node(3), std::nullopt, change(50))}));
  // This change builds on the first and replaces change(50) with change(51), so two records exist
  // for node(3) but only change(51) is a current version.
  s.apply_change(change(2), mk_change({change(1)}, {}, {Edit::replace(node(3), change(50), change(51))}, "two"));
  return s;
}

// Dereferences without a check, so it suits payloads that the test has just encoded itself. Each
// call gives a separate value, which tests are free to edit.
Value decoded(const Bytes& b) { return *cbor::decode(b); }

TEST(Checkpoint, EmptyStateHasEmptyFilesInBothVersions) {
  State s = State::new_full();
  for (const Bytes& payload : {s.encode_checkpoint_v1(), s.encode_checkpoint_v2(s.graph_blobs())}) {
    Value v = decoded(payload);
    // Field 3 of the payload holds the files.
    EXPECT_TRUE(v.as_map().at(3).as_array().empty());
    // Version 2 loads without a source here because the payload refers to no blob.
    auto loaded = State::load_checkpoint_inline(payload);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->graphs.empty());
  }
}

TEST(Checkpoint, GraphsOf2048BytesOrMoreGoToBlobs) {
  // The two sizes lie directly on either side of the limit: 2047 bytes stay inline, 2048 go to a
  // blob.
  FileGraph small = graph_of_size(2047), large = graph_of_size(2048);
  std::vector<EncodedGraph> list{{node(1), graph_bytes(small)}, {node(2), graph_bytes(large)}};
  auto entries = state::checkpoint_file_entries(list);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].as_array()[1], small.encode());
  // An inline entry holds the graph as a nested value, a blob entry the 32-byte hash as a byte
  // string. Readers tell the two apart by this kind of value.
  EXPECT_EQ(entries[1].as_array()[1], Value::bytes(repo::blob_hash(list[1].second).view()));
}

TEST(Checkpoint, Version2RoundTripThroughTheRepository) {
  RepoFixture fx;
  State s = sample_state();
  auto list = s.graph_blobs();
  ASSERT_EQ(list.size(), 2u);
  // Entry 1 is node(2), the large file. If it fell below the limit, the payload would name no blob
  // and the checks below would prove little.
  EXPECT_GE(list[1].second.size(), state::kInlineGraphLimit);
  Bytes payload = s.encode_checkpoint_v2(list);
  // Writes the payload and the graph blobs it names, which is why the load through fx.blobs()
  // below can find the large graph.
  auto stored = fx.repo().write_checkpoint_payload(s);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, repo::blob_hash(payload));
  auto back = fx.repo().read_blob_content(std::vector<Hash>{*stored});
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], payload);

  auto loaded = State::load_checkpoint(payload, fx.blobs());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->encode_checkpoint_v2(loaded->graph_blobs()), payload);
  // Both replace records are in the payload; the current version has to be worked out from them
  // again, and change(50) must not come back.
  EXPECT_EQ(loaded->binary_versions(node(3)), std::vector<Hash>{change(51)});
  EXPECT_EQ(*state::checkpoint_graph_blobs(payload), std::vector<Hash>{repo::blob_hash(list[1].second)});

  // Without the repository the blob cannot be read.
  auto inline_only = State::load_checkpoint_inline(payload);
  ASSERT_FALSE(inline_only);
  EXPECT_EQ(inline_only.error().message, "a version 2 checkpoint needs its graph blobs");

  // A history load reads nothing and builds no graph; loading the graphs later does.
  auto history = State::load_checkpoint_for_history(payload);
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->history_only());
  EXPECT_TRUE(history->graphs.empty());
  // Each text file has a deferred entry that remembers where its graph is to come from: the
  // payload itself for the small file, a blob for the large one.
  EXPECT_EQ(history->deferred->at(node(1))->base.kind, GraphBase::Kind::Inline);
  EXPECT_EQ(history->deferred->at(node(2))->base.kind, GraphBase::Kind::Blob);
  ASSERT_TRUE(history->load_graphs(fx.blobs()));
  EXPECT_EQ(history->encode_checkpoint_v2(history->graph_blobs()), payload);
}

// Written field by field, the payload is still the canonical map the whole value of its five
// fields encodes to, in both versions.
TEST(Checkpoint, PayloadIsTheCanonicalMapOfItsFields) {
  const State s = sample_state();
  std::vector<Hash> change_ids;
  for (const auto& [h, meta] : s.changes) change_ids.push_back(h);
  // Sorting makes the expected bytes independent of the order in which s.changes is walked. The
  // replaced nodes are sorted below for the same reason.
  std::sort(change_ids.begin(), change_ids.end());
  cbor::Array changes;
  for (const Hash& h : change_ids) changes.push_back(s.changes.at(h)->encode(h));
  std::vector<NodeId> replaced;
  for (const auto& [n, records] : s.replaces) replaced.push_back(n);
  std::sort(replaced.begin(), replaced.end());
  cbor::Array replaces;
  for (const NodeId& n : replaced)
    replaces.push_back(state::encode_node_replaces(n, state::canonical_records(s.replaces.at(n))));
  // Guards the comparison: with no replace records, field 4 would be an empty array and its
  // encoding would go untested.
  ASSERT_FALSE(replaces.empty());
  cbor::Array v1_files;
  // Entries go in node order. The binary file node(3) is left out, as it has no graph.
  for (const NodeId& n : {node(1), node(2)})
    v1_files.push_back(Value::array({Value::bytes(n.view()), s.graphs.at(n)->encode()}));
  const auto list = s.graph_blobs();
  struct Case {
    std::uint64_t version;
    Bytes payload;
    cbor::Array files;
  };
  // The versions differ in fields 0 and 3 alone: version 1 takes the graphs inline, version 2 the
  // entries that may name blobs. Changes, tree and replaces are shared by both.
  for (const Case& c : {Case{1, s.encode_checkpoint_v1(), v1_files},
                        Case{2, s.encode_checkpoint_v2(list), state::checkpoint_file_entries(list)}}) {
    cbor::Map m;
    m.emplace(0, Value::uint(c.version));
    m.emplace(1, Value::array(changes));
    m.emplace(2, s.tree.encode());
    m.emplace(3, Value::array(c.files));
    m.emplace(4, Value::array(replaces));
    EXPECT_EQ(c.payload, cbor::encode(Value::map(std::move(m)))) << c.version;
  }
}

TEST(Checkpoint, Version1RoundTrip) {
  State s = sample_state();
  Bytes payload = s.encode_checkpoint_v1();
  auto loaded = State::load_checkpoint_inline(payload);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->encode_checkpoint_v1(), payload);
  // A history load of version 1 is a full load.
  auto history = State::load_checkpoint_for_history(payload);
  ASSERT_TRUE(history);
  // Every graph is already in a version 1 payload, so nothing is deferred and the state can be
  // encoded at once, without load_graphs.
  EXPECT_FALSE(history->history_only());
  EXPECT_EQ(history->encode_checkpoint_v1(), payload);
  EXPECT_TRUE(state::checkpoint_graph_blobs(payload)->empty());
}

TEST(Checkpoint, ReplaceRecordsAreWrittenInOneOrder) {
  State a = State::new_full(), b = State::new_full();
  // Both states hold the same two records in opposite order, so equal payloads mean that the
  // encoder orders them itself.
  a.replaces[node(3)] = {ReplaceRecord{std::nullopt, change(2), change(50)},
                         ReplaceRecord{std::nullopt, change(1), change(51)}};
  b.replaces[node(3)] = {ReplaceRecord{std::nullopt, change(1), change(51)},
                         ReplaceRecord{std::nullopt, change(2), change(50)}};
  EXPECT_EQ(a.encode_checkpoint_v1(), b.encode_checkpoint_v1());
  // An empty graph list is right here, since neither state has a graph.
  EXPECT_EQ(a.encode_checkpoint_v2({}), b.encode_checkpoint_v2({}));
  // Decoding keeps whatever order a payload holds.
  Value v = decoded(a.encode_checkpoint_v1());
  // The path leads through field 4 to the first node's entry and then to its second element, the
  // array of records.
  auto& records = v.as_map().at(4).as_array()[0].as_array()[1].as_array();
  std::swap(records[0], records[1]);
  auto loaded = State::load_checkpoint_inline(cbor::encode(v));
  ASSERT_TRUE(loaded);
  // The encoder puts change(1) first, so finding change(2) in front after the swap shows that
  // loading does not sort again.
  EXPECT_EQ(loaded->replaces.at(node(3))[0].change, change(2));
}

TEST(Checkpoint, VersionsAndBlobReferences) {
  State s = sample_state();
  Value v1 = decoded(s.encode_checkpoint_v1());
  // 0 and 3 are the direct neighbours of the supported versions 1 and 2, and both loaders have to
  // refuse them with the same message.
  for (std::uint64_t version : {0u, 3u}) {
    Value v = v1;
    v.as_map()[0] = Value::uint(version);
    std::string msg = "checkpoint payload version " + std::to_string(version) + " is not supported";
    EXPECT_EQ(State::load_checkpoint_inline(cbor::encode(v)).error().message, msg);
    EXPECT_EQ(State::load_checkpoint_for_history(cbor::encode(v)).error().message, msg);
  }
  Value with_blob = v1;
  // A hash takes the place of the first file's graph while the version stays 1. The value is well
  // formed, so the refusal comes from the rule that version 1 has no blob references.
  with_blob.as_map()[3].as_array()[0].as_array()[1] = Value::bytes(change(7).view());
  EXPECT_EQ(State::load_checkpoint_inline(cbor::encode(with_blob)).error().message,
            "a version 1 payload holds graphs inline");
  // The listing does not read the version.
  EXPECT_EQ(*state::checkpoint_graph_blobs(cbor::encode(with_blob)), std::vector<Hash>{change(7)});
}

TEST(Checkpoint, HistoryLoadKeepsMalformedInlineGraphsUndecoded) {
  RepoFixture fx;
  State s = sample_state();
  Value v = decoded(s.encode_checkpoint_v2(s.graph_blobs()));
  // Text is neither a graph nor a byte string, so it cannot be mistaken for a blob reference.
  v.as_map()[3].as_array()[0].as_array()[1] = Value::text("not a graph");
  Bytes payload = cbor::encode(v);
  auto history = State::load_checkpoint_for_history(payload);
  ASSERT_TRUE(history);
  const std::vector<NodeId> n{node(1)};
  // The history load let the bad value through undecoded, and the error comes up here, when the
  // graph of node(1) is asked for. Callers must therefore expect bad payloads to fail at this
  // later point too.
  auto r = history->read_graphs_of(n, fx.blobs());
  ASSERT_FALSE(r);
  EXPECT_FALSE(State::load_checkpoint_inline(payload));
}

TEST(Checkpoint, GraphBlobListingSkipsShortEntries) {
  State s = State::new_full();
  Value v = decoded(s.encode_checkpoint_v2({}));
  auto& files = v.as_map()[3].as_array();
  // This entry has a node but no graph. The loaders refuse such an entry, while the listing passes
  // over it, as it does over the inline graph two lines down; the hash between them is all it
  // returns.
  files.push_back(Value::array({Value::bytes(node(1).view())}));
  files.push_back(Value::array({Value::bytes(node(2).view()), Value::bytes(change(4).view())}));
  files.push_back(Value::array({Value::bytes(node(3).view()), FileGraph().encode()}));
  EXPECT_EQ(*state::checkpoint_graph_blobs(cbor::encode(v)), std::vector<Hash>{change(4)});
}

TEST(Checkpoint, MissingGraphBlob) {
  RepoFixture fx;
  State s = sample_state();
  auto list = s.graph_blobs();
  // Encoding only computes the hash of the large graph and stores nothing, so the repository has
  // no such blob.
  auto r = State::load_checkpoint(s.encode_checkpoint_v2(list), fx.blobs());  // blobs never stored
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("checkpoint graph blobs: ")) << r.error().message;
}

// Graph blobs served from memory, the way a repository serves them or wrongly.
class MemoryBlobs final : public BlobSource {
 public:
  HashMap<Hash, Bytes> blobs;
  std::optional<std::string> failure;  // every read fails with this message
  bool one_short = false;              // answers one buffer fewer than asked
  // Adds up over all reads until a test clears it, and includes reads that then fail.
  std::vector<Hash> asked;

  // Buffers are returned in the order of the hashes, and one unknown hash fails the whole read.
  // The request is recorded before anything can fail, so a test can check what was asked for even
  // then.
  Result<std::vector<Bytes>> read_blobs(std::span<const Hash> hashes) override {
    asked.insert(asked.end(), hashes.begin(), hashes.end());
    if (failure) return fail_msg(*failure);
    std::vector<Bytes> out;
    for (const Hash& h : hashes) {
      auto it = blobs.find(h);
      if (it == blobs.end()) return fail_msg("no blob " + h.to_hex_prefix(12));
      out.push_back(it->second);
    }
    if (one_short && !out.empty()) out.pop_back();
    return out;
  }
  // Finds nothing for any id, so a loader that fetched its graphs this way instead of through
  // read_blobs would fail the test.
  StoreResult<std::shared_ptr<const store::ObjectView>> view_object(const Hash& id) override {
    return store_fail(StoreError::not_found(id));
  }
};

// Both loaders read their graph blobs through the source alone and take its failures and
// short answers as errors; a failed load of the graphs leaves the history state as it was.
TEST(Checkpoint, GraphBlobsComeFromTheSource) {
  State s = sample_state();
  auto list = s.graph_blobs();
  const Bytes payload = s.encode_checkpoint_v2(list);
  const Hash large = repo::blob_hash(list[1].second);
  struct Case {
    std::string name;
    std::optional<std::string> failure;
    bool one_short;
    std::string full_error;     // empty: the load succeeds
    std::string history_error;  // the same for loading a history state's graphs
  } cases[] = {
      {"served", std::nullopt, false, "", ""},
      {"failing", "disk gone", false, "checkpoint graph blobs: disk gone", "graph and text blobs: disk gone"},
      {"one short", std::nullopt, true, "graph blobs: wrong count", "graph blobs: wrong count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBlobs source;
    source.blobs.emplace(large, list[1].second);
    source.failure = c.failure;
    source.one_short = c.one_short;

    auto full = State::load_checkpoint(payload, source);
    // Exactly one hash, asked for once: the small graph is inline and must not be requested.
    EXPECT_EQ(source.asked, std::vector<Hash>{large});
    if (c.full_error.empty()) {
      ASSERT_TRUE(full) << full.error().message;
      EXPECT_EQ(full->encode_checkpoint_v2(full->graph_blobs()), payload);
    } else {
      ASSERT_FALSE(full);
      EXPECT_EQ(full.error().message, c.full_error);
    }

    // Cleared so that the next check sees only what the history state asks for, and not the read
    // made by the full load.
    source.asked.clear();
    auto history = State::load_checkpoint_for_history(payload);
    ASSERT_TRUE(history);
    auto loaded = history->load_graphs(source);
    EXPECT_EQ(source.asked, std::vector<Hash>{large});
    if (c.history_error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_FALSE(history->history_only());
      EXPECT_EQ(history->encode_checkpoint_v2(history->graph_blobs()), payload);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, c.history_error);
      EXPECT_TRUE(history->history_only());
      // Loading is all or nothing: the small inline graph needs no blob, yet it too stays deferred
      // when the read for the large one fails, so the load can be tried again.
      EXPECT_EQ(history->deferred->size(), 2u);
      EXPECT_TRUE(history->graphs.empty());
    }
  }
}

TEST(Checkpoint, DecoderErrors) {
  const Value good = decoded(sample_state().encode_checkpoint_v1());
  using Edit = std::function<void(Value&)>;
  // Returns a reference into the value it is given, so the edits in the table change the payload
  // under test and not a copy.
  auto file0 = [](Value& v) -> Value& { return v.as_map()[3].as_array()[0]; };
  struct Case {
    std::string name;
    Edit edit;
    std::string message;
  } cases[] = {
      {"not a map", [](Value& v) { v = Value::array(); }, "checkpoint payload: expected map"},
      {"no version", [](Value& v) { v.as_map().erase(0); }, "missing field 0 (version)"},
      {"version text", [](Value& v) { v.as_map()[0] = Value::text("1"); }, "version: expected unsigned integer"},
      {"no changes", [](Value& v) { v.as_map().erase(1); }, "missing field 1 (changes)"},
      {"changes map", [](Value& v) { v.as_map()[1] = Value::map(); }, "changes: expected array"},
      {"no tree", [](Value& v) { v.as_map().erase(2); }, "missing field 2 (tree)"},
      {"no replaces", [](Value& v) { v.as_map().erase(4); }, "missing field 4 (replaces)"},
      {"replaces map", [](Value& v) { v.as_map()[4] = Value::map(); }, "replaces: expected array"},
      {"no files", [](Value& v) { v.as_map().erase(3); }, "missing field 3 (files)"},
      {"files map", [](Value& v) { v.as_map()[3] = Value::map(); }, "files: expected array"},
      {"file not array", [&](Value& v) { file0(v) = Value::uint(1); }, "file: expected array"},
      {"file of one", [&](Value& v) { file0(v).as_array().pop_back(); }, "file: expected [node, graph]"},
      {"node text", [&](Value& v) { file0(v).as_array()[0] = Value::text("n"); }, "node: expected bytes"},
      {"node short", [&](Value& v) { file0(v).as_array()[0] = Value::bytes(Bytes(15, 1)); },
       "node: expected 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy of the good value, so edits do not add up.
    Value v = good;
    c.edit(v);
    Bytes payload = cbor::encode(v);
    auto full = State::load_checkpoint_inline(payload);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, c.message);
    Value v2 = v;
    // A history load of version 1 is a full load, so the version is raised to 2 to reach the
    // history decoder. Cases whose defect is the map or the version itself stay as they are;
    // asking contains first also matters because the subscript would insert the missing field 0.
    if (v2.is_map() && v2.as_map().contains(0) && v2.as_map()[0].is_uint()) v2.as_map()[0] = Value::uint(2);
    auto history = State::load_checkpoint_for_history(cbor::encode(v2));
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error().message, c.message);
  }

  Value short_blob = good;
  short_blob.as_map()[0] = Value::uint(2);
  // A byte string in the graph's place is read as a blob hash, so 31 bytes are one too few. The
  // version is 2, where such references are allowed, and even the inline loader reports the length
  // before it can complain about missing blobs.
  file0(short_blob).as_array()[1] = Value::bytes(Bytes(31, 1));
  Bytes p = cbor::encode(short_blob);
  EXPECT_EQ(State::load_checkpoint_inline(p).error().message, "graph blob: expected 32 bytes");
  EXPECT_EQ(State::load_checkpoint_for_history(p).error().message, "graph blob: expected 32 bytes");
  EXPECT_EQ(state::checkpoint_graph_blobs(p).error().message, "graph blob: expected 32 bytes");

  Bytes trailing = cbor::encode(good);
  // A zero byte is a complete CBOR item of its own, the number 0, but a payload has to be a single
  // item with nothing after it.
  trailing.push_back(0);
  EXPECT_EQ(State::load_checkpoint_inline(trailing).error().cbor.kind, cbor::DecodeError::Kind::TrailingBytes);
  EXPECT_EQ(State::load_checkpoint_for_history(trailing).error().cbor.kind, cbor::DecodeError::Kind::TrailingBytes);
  EXPECT_EQ(state::checkpoint_graph_blobs(trailing).error().cbor.kind, cbor::DecodeError::Kind::TrailingBytes);
}

}  // namespace
}  // namespace vek
