#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/flat/change_table.hpp"
#include "core/flat/cursor.hpp"
#include "core/flat/index.hpp"
#include "core/flat/tree_section.hpp"
#include "tests/unit/history_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
const NodeId kRoot{};

Bytes index_of(const State& s) {
  auto b = flat::write_index(s);
  if (!b) ADD_FAILURE() << "no index";
  return b.value_or(Bytes{});
}

// A history-only state with changes, a tree, replace records and deferred records of every
// kind: inline and blob texts, deletes, and each base.
struct Sample {
  RepoFixture fx;
  State full = State::new_full();
  State history = State::new_history_only();
  Sample() {
    std::string big;
    for (int i = 0; i < 200; ++i) big += std::string(50, 'q') + std::to_string(i) + "\n";
    fx.apply_both(mk_change({}, {mk_dir(node(9), kRoot, "d"), mk_file(node(1), node(9), "f"),
                                 mk_file(node(2), kRoot, "g", Mode{true, false}), mk_file(node(3), kRoot, "bin")},
                            {insert_at_start(node(1), "a\nb\n"), insert_at_start(node(2), big),
                             Edit::replace(node(3), std::nullopt, change(50))}),
                  full, history);
    fx.apply_both(mk_change({}, {}, {insert_at_start(node(1), "c\n"), insert_at_start(node(2), "tail\n"),
                                     Edit::replace(node(3), change(50), change(51))},
                            "second\nbody"),
                  full, history);
    (*history.deferred)[node(4)] = std::make_shared<DeferredGraph>();
    (*history.deferred)[node(4)]->base = GraphBase::from_blob(change(60));
    (*history.deferred)[node(5)] = std::make_shared<DeferredGraph>();
    (*history.deferred)[node(5)]->base = GraphBase::from_value(FileGraph().encode());
  }
};

TEST(StateIndex, EmptyStateIs83Bytes) {
  Bytes b = index_of(State::new_history_only());
  ASSERT_EQ(b.size(), 83u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 18), "vek state index 2\n");
  Bytes section;
  flat::write_tree_section(TreeGraph(), section);
  EXPECT_EQ(section.size(), 45u);  // and its block length in the index
  auto back = flat::read_index(b);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->history_only());
  EXPECT_EQ(index_of(*back), b);
}

TEST(StateIndex, WriteReadWriteIsIdentical) {
  Sample t;
  Bytes b = index_of(t.history);
  auto back = flat::read_index(b);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_FALSE(back->tree.tables_decoded());
  EXPECT_TRUE(back->tree.view_built());
  EXPECT_EQ(index_of(*back), b);
  EXPECT_EQ(back->changes.size(), 2u);
  EXPECT_EQ(back->heads(), t.history.heads());
  EXPECT_EQ(back->binary_versions(node(3)), std::vector<Hash>{change(51)});
  EXPECT_EQ(*back->tree.view().entries, *t.full.tree.view().entries);
  for (std::uint8_t n : {1, 2, 4, 5}) EXPECT_EQ(back->graph_key(node(n)), t.history.graph_key(node(n)));

  // Pending entries come back sorted by change, their text refs still matched: the graphs
  // built from the read state are the full state's.
  for (std::uint8_t n : {1, 2}) {
    const NodeId id = node(n);
    auto g = back->read_graphs_of(std::span(&id, 1), t.fx.blobs());
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(graph_bytes((*g)[0].second), graph_bytes(*t.full.file_graph(id)));
    auto& pending = back->deferred->at(id)->pending;
    EXPECT_TRUE(std::is_sorted(pending.begin(), pending.end(),
                               [](const auto& a, const auto& b) { return a.change < b.change; }));
  }
}

// Read with its buffer kept, a state's change entries (messages included) stay in the buffer and
// are written back as they lie, around the entries of changes applied since: the same index the
// state read from copied bytes writes, grown by the same changes.
TEST(StateIndex, ChangeEntriesReadInPlaceWriteWhatDecodedEntriesWrite) {
  Sample t;
  const Bytes b = index_of(t.history);
  auto owner = std::make_shared<const Bytes>(b);
  auto in_place = flat::read_index(ByteView(*owner), owner);
  auto copied = flat::read_index(b);
  ASSERT_TRUE(in_place && copied);
  for (const auto& [h, meta] : in_place->changes) {
    EXPECT_FALSE(meta->stored.empty());
    EXPECT_GE(meta->message.view().data(), reinterpret_cast<const char*>(owner->data()));
    EXPECT_EQ(*meta, *copied->changes.at(h));
  }
  EXPECT_EQ(index_of(*in_place), b);
  // Grown by a change whose hash sorts between, before and after theirs.
  for (std::uint8_t n : {0x00, 0x80, 0xff}) {
    State grown_in_place = in_place->clone(), grown_copied = copied->clone();
    Change c = mk_change({}, {}, {}, "grown");
    Hash h = change(n);
    h.bytes[1] = 0x5a;
    ASSERT_TRUE(grown_in_place.add_change_hashed(h, c).has_value());
    ASSERT_TRUE(grown_copied.add_change_hashed(h, c).has_value());
    EXPECT_EQ(index_of(grown_in_place), index_of(grown_copied)) << int(n);
  }
}

// Taking a change's tree ops away from tables still in the index bytes, or from the decoded
// tables, leaves states that write the same index; the first writes its tables as cut.
TEST(StateIndex, ATreeCutWhereItLiesWritesWhatTheDecodedCutWrites) {
  Sample t;
  const OpId g_placed = t.history.tree.placements_of(node(2)).front().first;
  const std::vector<TreeOp> ops = {TreeOp::move(node(2), g_placed, node(9), "g2"), mk_file(node(7), node(9), "h"),
                                   TreeOp::set_mode(node(7), OpId{change(70), 1}, Mode{true, false})};
  for (std::uint32_t i = 0; i < ops.size(); ++i) t.history.tree.apply_op(change(70), i, ops[i]);
  const std::vector<std::pair<Hash, std::vector<TreeOp>>> taken = {{change(70), ops}};
  auto file = std::make_shared<Bytes>(index_of(t.history));
  auto in_place = flat::read_index(*file, file);
  auto decoded = flat::read_index(*file, file);
  ASSERT_TRUE(in_place && decoded);
  (void)decoded->tree.tables();
  ASSERT_TRUE(in_place->tree.take_away(taken));
  ASSERT_TRUE(decoded->tree.take_away(taken));
  EXPECT_FALSE(in_place->tree.tables_decoded());
  const Bytes written = index_of(*in_place);
  EXPECT_EQ(written, index_of(*decoded));
  auto back = flat::read_index(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_graph(back->tree), encode_graph(decoded->tree));
  EXPECT_EQ(*back->tree.view().entries, *decoded->tree.view().entries);
  EXPECT_EQ(back->tree.view().entries->at("g").node, node(2));
}

TEST(StateIndex, StatesThatCannotBeWritten) {
  EXPECT_FALSE(flat::write_index(State::new_full()));
  State loaded = State::new_history_only();
  loaded.graphs[node(1)] = std::make_shared<FileGraph>();
  EXPECT_FALSE(flat::write_index(loaded));
  State with_lines = State::new_history_only();
  with_lines.apply_change(change(1), mk_change({}, {}, {insert_at_start(node(1), "held\n")}));
  EXPECT_FALSE(flat::write_index(with_lines));
}

TEST(StateIndex, StoredKeyIsKeptUntilAChangeIsApplied) {
  Sample t;
  Bytes b = index_of(t.history);
  // Overwrite the last record's key (the index ends with it, then where each record begins and
  // the mark that says so).
  const std::size_t starts = 4 * t.history.deferred->size() + 4;
  std::fill(b.end() - static_cast<std::ptrdiff_t>(starts) - 32, b.end() - static_cast<std::ptrdiff_t>(starts), 0xee);
  auto back = flat::read_index(b);
  ASSERT_TRUE(back);
  Hash stored;
  stored.bytes.fill(0xee);
  EXPECT_EQ(back->graph_key(node(5)), stored);
  back->apply_change(change(77), mk_change({}, {}, {Edit::remove(node(5), {AtomRange{change(1), 0, 1}})}));
  EXPECT_NE(back->graph_key(node(5)), stored);
}

// Offsets into the empty index: header 0..18, change count 18, tree block 22..71, replace
// count 71, deferred block 75..83.
TEST(StateIndex, DamagedIndexes) {
  const Bytes empty = index_of(State::new_history_only());
  auto with = [&](std::function<void(Bytes&)> f) {
    Bytes b = empty;
    f(b);
    return b;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"17 bytes", Bytes(empty.begin(), empty.begin() + 17), "index: truncated"},
      {"other header", with([](Bytes& b) { b[3] = 'X'; b.resize(18); }), "state index: not a state index"},
      {"extra byte", with([](Bytes& b) { b.push_back(0); }), "state index: trailing bytes"},
      {"change count 1000", with([](Bytes& b) { b.resize(18); b.insert(b.end(), {0xe8, 3, 0, 0}); b.resize(42); }),
       "index: truncated"},
      {"byte after the deferred records", with([](Bytes& b) { b[75] = 5; b.push_back(0); }),
       "state index: trailing bytes"},
      {"tree block too long", with([](Bytes& b) { b[22] = 200; }), "index: truncated"},
      {"empty view block", with([](Bytes& b) {
         // The tree section's view block loses its 5 bytes.
         b[22] -= 5;
         b[66 - 4 + 0] = 0;  // view block length
         b.erase(b.begin() + 66, b.begin() + 71);
       }),
       "index: truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = flat::read_index(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(StateIndex, EveryTruncationFailsCleanly) {
  Sample t;
  Bytes b = index_of(t.history);
  for (std::size_t n = 0; n < b.size(); ++n) {
    auto r = flat::read_index(ByteView(b).first(n));
    ASSERT_FALSE(r) << n;
  }
}

std::size_t occurrences(ByteView in, const Hash& h) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 32 <= in.size(); ++i) n += std::equal(h.bytes.begin(), h.bytes.end(), in.begin() + i);
  return n;
}

// A file's record names each change once, in its table, however many edits name it: a file
// edited for years named the same few changes thousands of times.
TEST(StateIndex, ARecordNamesEachChangeOnce) {
  RepoFixture fx;
  State full = State::new_full(), history = State::new_history_only();
  const Change first = mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "0\n1\n2\n3\n4\n5\n6\n7\n")});
  const Hash h1 = fx.store_change(first);
  fx.apply_both(first, full, history);
  for (std::uint32_t i = 0; i < 8; ++i)
    fx.apply_both(mk_change({h1}, {}, {Edit::remove(node(1), {AtomRange{h1, i, i + 1}})}, "d" + std::to_string(i)),
                  full, history);
  const Bytes b = index_of(history);
  auto owner = std::make_shared<const Bytes>(b);
  auto back = flat::read_index(ByteView(*owner), owner);
  ASSERT_TRUE(back) << back.error().to_string();
  const auto& record = back->deferred->at(node(1));
  EXPECT_EQ(occurrences(record->stored, h1), 1u);
  state::decode_stored(*record);
  ASSERT_EQ(record->pending.size(), 9u);
  const NodeId id = node(1);
  auto g = back->read_graphs_of(std::span(&id, 1), fx.blobs());
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(graph_bytes((*g)[0].second), graph_bytes(*full.file_graph(id)));
  EXPECT_EQ(index_of(*back), b);
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Where the deferred block's length lies: the body's last block, the one length that reaches
// exactly to the end with the record count after it.
std::size_t deferred_length_at(const Bytes& b, std::size_t from, std::uint32_t records) {
  std::vector<std::size_t> found;
  for (std::size_t p = from; p + 8 <= b.size(); ++p)
    if (u32_at(b, p) == b.size() - p - 4 && u32_at(b, p + 4) == records) found.push_back(p);
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? 0 : found.front();
}

// A sample with more records: blob, inline and no bases, records grown by changes.
struct ManyRecords : Sample {
  ManyRecords() {
    for (std::uint8_t n = 20; n < 60; ++n) {
      (*history.deferred)[node(n)] = std::make_shared<DeferredGraph>();
      if (n % 3 == 0) (*history.deferred)[node(n)]->base = GraphBase::from_blob(change(n));
      if (n % 3 == 1) (*history.deferred)[node(n)]->base = GraphBase::from_value(FileGraph().encode());
    }
  }
};

// One file's record found by a search of the record starts is the record the walk reads, its
// graph key the one the walk gives; a node without a record finds none.
TEST(StateIndex, ARecordFoundByItsStartIsTheOneTheWalkReads) {
  ManyRecords t;
  const Bytes b = index_of(t.history);
  auto owner = std::make_shared<const Bytes>(b);
  const ByteView body(*owner);
  auto table = flat::ChangeTable::read(body);
  ASSERT_TRUE(table);
  auto walked = flat::read_index_deferred(body, table->end(), owner);
  ASSERT_TRUE(walked) << walked.error().to_string();
  ASSERT_EQ(walked->size(), t.history.deferred->size());
  std::size_t found = 0;
  for (const auto& [node, record] : *walked) {
    SCOPED_TRACE(node.to_hex());
    auto got = flat::find_index_record(body, table->end(), node);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::ranges::equal(*got, record->stored));
    EXPECT_EQ(Hash::from(got->last(32)), walked->stored_key(node));
    EXPECT_EQ(Hash::from(got->last(32)), state::record_key(node, *t.history.deferred->at(node)));
    ++found;
  }
  EXPECT_EQ(found, t.history.deferred->size());
  for (const NodeId& absent : {NodeId{}, node(19), node(60), node(0xff)})
    EXPECT_FALSE(flat::find_index_record(body, table->end(), absent).has_value());
  // Read and written again, the record starts come out the same.
  auto back = flat::read_index(body, owner);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(index_of(*back), b);
}

// An index whose deferred block ends with its last record (as written before the record starts
// were kept) reads as before and is searched by the walk; starts that do not match the records
// or a wrong mark are refused by every reader.
TEST(StateIndex, RecordStartsAreOptionalAndChecked) {
  ManyRecords t;
  const Bytes b = index_of(t.history);
  auto table = flat::ChangeTable::read(b);
  ASSERT_TRUE(table);
  const auto n = static_cast<std::uint32_t>(t.history.deferred->size());
  const std::size_t tail = 4 * std::size_t{n} + 4;
  const std::size_t length_at = deferred_length_at(b, table->end(), n);
  ASSERT_EQ(u32_at(b, b.size() - 4), 0x53544152u);

  Bytes without(b.begin(), b.end() - static_cast<std::ptrdiff_t>(tail));
  put_u32(without, length_at, u32_at(b, length_at) - static_cast<std::uint32_t>(tail));
  auto old = flat::read_index(without);
  ASSERT_TRUE(old) << old.error().to_string();
  EXPECT_EQ(index_of(*old), b);
  EXPECT_TRUE(flat::read_index_base_blobs(without, table->end()).has_value());
  EXPECT_FALSE(flat::find_index_record(without, table->end(), node(1)).has_value());

  auto with = [&](std::function<void(Bytes&)> f) {
    Bytes x = b;
    f(x);
    return x;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"a start moved", with([&](Bytes& x) { put_u32(x, x.size() - tail + 8, u32_at(x, x.size() - tail + 8) + 1); })},
      {"a start of another record", with([&](Bytes& x) { put_u32(x, x.size() - tail + 8, u32_at(x, x.size() - tail + 4)); })},
      {"another mark", with([&](Bytes& x) { x[x.size() - 1] ^= 1; })},
      {"one start too few", with([&](Bytes& x) {
         x.erase(x.end() - 8, x.end() - 4);
         put_u32(x, length_at, u32_at(x, length_at) - 4);
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_shared<const Bytes>(c.bytes);
    for (const auto& held : {std::shared_ptr<const void>{}, std::shared_ptr<const void>(owner)}) {
      auto r = flat::read_index(*owner, held);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "state index: trailing bytes");
    }
    auto bases = flat::read_index_base_blobs(*owner, table->end());
    ASSERT_FALSE(bases);
    EXPECT_EQ(bases.error().message, "state index: trailing bytes");
  }
  // A wrong mark leaves nothing to search.
  EXPECT_FALSE(flat::find_index_record(cases[2].bytes, table->end(), node(1)).has_value());
}

// One path's entry found in the stored flattened tree, by a search of the entry starts and by a
// walk of a view block written without them, against the tree's own view.
TEST(StateIndex, AStoredViewEntryFoundInPlaceIsTheTreesEntry) {
  RepoFixture fx;
  State full = State::new_full(), history = State::new_history_only();
  std::vector<TreeOp> ops{mk_dir(node(200), kRoot, "dir"), mk_dir(node(201), node(200), "sub"),
                          mk_dir(node(202), kRoot, "Dir.x")};
  const std::string names[] = {"a", "a b", "a.txt", "B", "\xc3\xa9t\xc3\xa9", "z", "~"};
  std::uint8_t next = 1;
  for (const NodeId& parent : {kRoot, node(200), node(201), node(202)})
    for (const std::string& name : names) {
      const Mode mode{next % 2 == 0, false};
      ops.push_back(mk_file(node(next++), parent, name, mode));
    }
  fx.apply_both(mk_change({}, ops, {}), full, history);
  const Bytes b = index_of(history);
  auto table = flat::ChangeTable::read(b);
  ASSERT_TRUE(table);
  const TreeEntries& want = *history.tree.view().entries;
  ASSERT_EQ(want.size(), 3u + 4 * std::size(names));

  // The same index with its view block ending at its last entry, as written before the starts.
  Bytes without = b;
  {
    const std::uint32_t n = static_cast<std::uint32_t>(want.size());
    const std::string mark = "ENTS";
    auto at = std::search(without.begin(), without.end(), mark.begin(), mark.end());
    ASSERT_NE(at, without.end());
    const std::size_t tail_end = static_cast<std::size_t>(at - without.begin()) + 4, tail = 4 * std::size_t{n} + 4;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(tail_end - tail), without.begin() + static_cast<std::ptrdiff_t>(tail_end));
    // The view block's length, then the tree block's, each shorter by the tail.
    auto shorten = [&](std::size_t length_at) { put_u32(without, length_at, u32_at(without, length_at) - static_cast<std::uint32_t>(tail)); };
    shorten(table->end());
    const std::size_t tree_from = table->end() + 4;
    const std::size_t view_at = tree_from + 4 + u32_at(without, tree_from) + 4 + u32_at(without, tree_from + 4 + u32_at(without, tree_from));
    shorten(view_at);
    auto old = flat::read_index(without);
    ASSERT_TRUE(old) << old.error().to_string();
    EXPECT_EQ(index_of(*old), b);
  }
  for (const Bytes* bytes : {&b, static_cast<const Bytes*>(&without)}) {
    SCOPED_TRACE(bytes == &b ? "searched" : "walked");
    for (const auto& [path, e] : want) {
      SCOPED_TRACE(path);
      auto got = flat::find_stored_view_entry(*bytes, table->end(), path);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->node, e.node);
      EXPECT_EQ(got->kind, e.kind);
      EXPECT_EQ(got->mode, e.mode);
    }
    for (const std::string absent : {"", "A", "a/", "dir/", "dir/sub/zz", "dir/a.tx", "\xff"})
      EXPECT_FALSE(flat::find_stored_view_entry(*bytes, table->end(), absent).has_value()) << absent;
  }
}

// The graph bases read without decoding the records are those the decoded records hold, and a
// body cut short anywhere after the change records is refused rather than half read.
TEST(StateIndex, BaseBlobsReadInPlaceMatchTheDecodedRecords) {
  Sample sample, with_more;
  State& more = with_more.history;
  for (std::uint8_t n : {6, 7, 8}) {
    (*more.deferred)[node(n)] = std::make_shared<DeferredGraph>();
    (*more.deferred)[node(n)]->base = GraphBase::from_blob(change(static_cast<std::uint8_t>(60 + n)));
  }
  struct Case {
    std::string name;
    const State* state;
    std::size_t blobs;
  } cases[] = {{"empty state", nullptr, 0}, {"one blob base among others", &sample.history, 1},
               {"several blob bases", &more, 4}};
  const State empty = State::new_history_only();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = index_of(c.state ? *c.state : empty);
    auto table = flat::ChangeTable::read(b);
    ASSERT_TRUE(table);
    auto bases = flat::read_index_base_blobs(b, table->end());
    ASSERT_TRUE(bases) << bases.error().to_string();
    auto decoded = flat::read_index(b);
    ASSERT_TRUE(decoded);
    std::vector<Hash> want;
    for (const auto& [id, record] : *decoded->deferred)
      if (record->base.kind == GraphBase::Kind::Blob) want.push_back(record->base.blob);
    std::sort(want.begin(), want.end());
    std::vector<Hash> got = *bases;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), c.blobs);
    for (std::size_t n = table->end(); n < b.size(); ++n)
      ASSERT_FALSE(flat::read_index_base_blobs(ByteView(b).first(n), table->end())) << n;
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_FALSE(flat::read_index_base_blobs(longer, table->end()));
  }
}

// Builds one change entry, one replace group or one deferred record by hand.
struct Writer {
  Bytes b;
  Writer& u8(std::uint8_t v) { flat::write_u8(b, v); return *this; }
  Writer& u32(std::uint32_t v) { flat::write_u32(b, v); return *this; }
  Writer& u64(std::uint64_t v) { flat::write_u64(b, v); return *this; }
  Writer& raw(ByteView v) { flat::write_raw(b, v); return *this; }
  Writer& h(std::uint8_t c) { return raw(change(c).view()); }
  Writer& n(std::uint8_t c) { return raw(node(c).view()); }
  Writer& text(std::string_view t) { flat::write_text(b, t); return *this; }
  Writer& block(const Bytes& x) { flat::write_block(b, x); return *this; }
};

Bytes empty_tree_section() {
  Bytes s;
  flat::write_tree_section(TreeGraph(), s);
  return s;
}

Bytes index_with(const Bytes& changes, std::uint32_t n_changes, const Bytes& replaces, std::uint32_t n_replaces,
                 const Bytes& deferred, std::uint32_t n_deferred) {
  Writer w;
  w.raw(as_bytes(flat::kHeader)).u32(n_changes).raw(changes).block(empty_tree_section()).u32(n_replaces).raw(replaces);
  Writer d;
  d.u32(n_deferred).raw(deferred);
  w.block(d.b);
  return w.b;
}

Bytes change_entry(std::uint8_t kind, std::string_view message) {
  Writer w;
  w.h(1).raw(node(1).view().first(16)).u32(0).h(2).u64(5).u32(0).text(message).u8(kind);
  return w.b;
}

Bytes record(std::function<void(Writer&)> body) {
  Writer w;
  w.n(4);
  body(w);
  return w.b;
}

TEST(StateIndex, FieldErrorsAndLenientBytes) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"change kind 3", index_with(change_entry(3, "m"), 1, {}, 0, {}, 0), "unknown change kind 3"},
      {"message not UTF-8", index_with(change_entry(0, "\xff"), 1, {}, 0, {}, 0), "index: text is not UTF-8"},
      {"edit byte 2",
       index_with({}, 0, {}, 0, record([](Writer& w) { w.u8(0).u32(1).h(3).u32(1).u8(0).u32(1).u8(2).n(4).u8(0).u8(1); }), 1),
       "state index: edit"},
      {"anchor byte 3",
       index_with({}, 0, {}, 0, record([](Writer& w) { w.u8(0).u32(1).h(3).u32(1).u8(0).u32(1).u8(0).n(4).u8(3).u8(1).u32(0).h(9); }), 1),
       "state index: atom"},
      {"bytes after the key",
       index_with({}, 0, {}, 0, record([](Writer& w) { w.u8(0).u32(0).u32(0).u32(0).h(9).u8(0); }), 1),
       "state index: trailing bytes"},
      {"change number past the table",
       index_with({}, 0, {}, 0, record([](Writer& w) { w.u8(0).u32(1).h(3).u32(1).u8(1).u32(0).u32(0).h(9); }), 1),
       "state index: change number"},
      {"anchor number past the table",
       index_with({}, 0, {}, 0,
                  record([](Writer& w) { w.u8(0).u32(1).h(3).u32(1).u8(0).u32(1).u8(0).n(4).u8(2).u8(1).u32(0).u8(1).u32(0).h(9); }), 1),
       "state index: change number"},
      {"table longer than the record",
       index_with({}, 0, {}, 0, record([](Writer& w) { w.u8(0).u32(3).h(3).u32(0).u32(0).h(9); }), 1),
       "index: truncated"},
      {"inline base with trailing bytes",
       index_with({}, 0, {}, 0, record([](Writer& w) { w.u8(2).block({0x80, 0}).u32(0).u32(0).u32(0).h(9); }), 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept mapped, the records are only walked at first: the walk refuses them too.
    auto owner = std::make_shared<const Bytes>(c.bytes);
    EXPECT_FALSE(flat::read_index(ByteView(*owner), owner));
    auto r = flat::read_index(c.bytes);
    ASSERT_FALSE(r);
    if (c.message.empty()) {
      EXPECT_EQ(r.error().cbor.kind, cbor::DecodeError::Kind::TrailingBytes);
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }

  // A replace flag of 7 reads as present; a text-ref form of 9 as 2.
  Writer group;
  group.n(3).u32(1).h(1).u8(7).h(50).u8(0);
  Bytes rec = record([](Writer& w) {
    w.u8(0).u32(2).h(3).h(20);                          // no base; the record's hashes
    w.u32(1).u8(0).u32(1).u8(0).n(4).u8(0).u8(1);       // one unread insert
    w.u32(1).u8(0).u8(1).u32(2).u8(9);                  // its blob text ref
    w.h(9);
  });
  auto r = flat::read_index(index_with({}, 0, group.b, 1, rec, 1));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& records = r->replaces.at(node(3));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].old_content, change(50));
  EXPECT_FALSE(records[0].new_content);
  const auto& refs = r->deferred->at(node(4))->text_refs;
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0], TextRef::blob_ref(TextForm::CborLinesV3, change(20), 2));
}

// A change entry's fields come back as laid out, little-endian, and the entry after it starts
// where the first ends; counts and lengths that run past the bytes are refused.
TEST(StateIndex, ChangeEntriesAndTheirBounds) {
  Writer first;
  first.h(1).raw(node(7).view().first(16)).u32(2).h(3).h(4).h(5).u64(0x0102030405060708ULL).u32(0xA1B2C3D4u);
  first.text("caf\xc3\xa9\nbody").u8(2);
  Bytes entries = first.b;
  Writer second;
  second.h(2).raw(node(8).view().first(16)).u32(0).h(6).u64(0).u32(0).text("").u8(1);
  entries.insert(entries.end(), second.b.begin(), second.b.end());
  auto r = flat::read_index(index_with(entries, 2, {}, 0, {}, 0));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->changes.size(), 2u);
  const ChangeMeta& m = *r->changes.at(change(1));
  EXPECT_EQ(m.change_id, ChangeId::from(node(7).bytes));
  EXPECT_EQ(m.deps, (std::vector<Hash>{change(3), change(4)}));
  EXPECT_EQ(m.author, change(5));
  EXPECT_EQ(m.wall, 0x0102030405060708ULL);
  EXPECT_EQ(m.logical, 0xA1B2C3D4u);
  EXPECT_EQ(m.message, "caf\xc3\xa9\nbody");
  EXPECT_EQ(m.kind, ChangeKind::WorkingCopy);
  EXPECT_EQ(r->changes.at(change(2))->kind, ChangeKind::Resolution);

  // Counts set in a well-formed one-change index: its dependency count, its message length.
  const std::size_t deps_at = flat::kHeader.size() + 4 + 48;
  const std::size_t length_at = deps_at + 4 + 32 + 8 + 4;
  const auto with_u32 = [](std::size_t at, const std::function<std::uint32_t(std::size_t left)>& value) {
    Bytes b = index_with(change_entry(0, "m"), 1, {}, 0, {}, 0);
    const std::uint32_t v = value(b.size() - at - 4);
    for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
    return b;
  };
  const auto deps = [&](std::function<std::uint32_t(std::size_t)> v) { return with_u32(deps_at, std::move(v)); };
  const auto length = [&](std::function<std::uint32_t(std::size_t)> v) { return with_u32(length_at, std::move(v)); };
  const auto fixed = [](std::uint32_t v) { return [v](std::size_t) { return v; }; };
  struct Case {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"dependency count past the bytes", deps(fixed(0x08000000u))},
      {"dependency count past the bytes, wrapping when multiplied", deps(fixed(0xFFFFFFFFu))},
      {"dependencies fill the bytes, leaving none for the author", deps([](std::size_t left) { return left / 32; })},
      {"message past the bytes", length(fixed(0xFFFFFFF0u))},
      {"message up to the end, leaving no kind byte", length([](std::size_t left) { return left; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = flat::read_index(c.bytes);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "index: truncated");
  }
}

TEST(TreeSection, ViewsAndTheirFlags) {
  State s = State::new_full();
  s.apply_change(change(1), mk_change({}, {mk_file(node(1), kRoot, "a"), mk_file(node(2), kRoot, "a")}));
  ASSERT_FALSE(s.tree.view().problems.empty());
  Bytes section;
  flat::write_tree_section(s.tree, section);
  // A clash: no stored view; the read tree flattens on first use, problems included.
  auto t = flat::read_tree_section(section);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->view_built());
  EXPECT_EQ(t->view().problems, s.tree.view().problems);
  Bytes again;
  flat::write_tree_section(*t, again);
  EXPECT_EQ(again, section);

  // Flag 2 reads as no view; extra bytes after the view and after the section are accepted.
  Bytes empty = empty_tree_section();  // ... view block: length 5, flag 1, count 0
  Bytes flag2 = empty;
  flag2[28 + 8 + 4] = 2;  // tables block 4 + 24, introducers 4 + 4, view length 4
  auto t2 = flat::read_tree_section(flag2);
  ASSERT_TRUE(t2);
  EXPECT_FALSE(t2->view_built());
  Bytes extra = empty;
  extra[28 + 8] = 6;
  extra.push_back(0xaa);
  extra.push_back(0xbb);
  auto t3 = flat::read_tree_section(extra);
  ASSERT_TRUE(t3);
  EXPECT_TRUE(t3->view_built());

  // A view entry with kind 4 or mode bits 4.
  for (auto [kind, bits, message] : {std::tuple{4, 0, "unknown node kind 4"}, std::tuple{0, 4, "unknown mode bits 4"}}) {
    Writer view;
    view.u8(1).u32(1).text("p").n(1).u8(kind).u8(bits).h(1).u32(0).u8(0);
    Bytes sec(empty.begin(), empty.begin() + 28 + 8);
    flat::write_block(sec, view.b);
    auto r = flat::read_tree_section(sec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(TreeSection, TablesAreDecodedOnFirstUse) {
  Sample t;
  Bytes section;
  flat::write_tree_section(t.full.tree, section);
  auto tree = flat::read_tree_section(section);
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->tables_decoded());
  EXPECT_EQ(tree->introducer(node(1)), t.full.tree.introducer(node(1)));
  EXPECT_FALSE(tree->tables_decoded());
  EXPECT_EQ(tree->mode_of(node(2)), t.full.tree.mode_of(node(2)));
  EXPECT_TRUE(tree->tables_decoded());
  EXPECT_EQ(encode_graph(*tree), encode_graph(t.full.tree));
  EXPECT_EQ(tree->view().directories, t.full.tree.view().directories);
}

// The flattened tree's bytes are handed on as they are decoded, a few megabytes at a time and
// once each, and the tree read that way is the one read without.
TEST(TreeSection, DecodedViewBytesAreHandedOnInStretches) {
  std::vector<TreeOp> ops;
  const std::string long_name(240, 'n');
  for (std::uint32_t i = 1; i <= 20'000; ++i) {
    NodeId n;  // node() numbers only up to 255
    std::memcpy(n.bytes.data(), &i, sizeof i);
    ops.push_back(mk_file(n, kRoot, long_name + std::to_string(i)));
  }
  State s = State::new_full();
  s.apply_change(change(1), mk_change({}, ops));
  ASSERT_TRUE(s.tree.view().problems.empty());
  Bytes section;
  flat::write_tree_section(s.tree, section);
  ASSERT_GT(section.size(), std::size_t{5} << 20);

  std::vector<ByteView> stretches;
  auto passed = flat::read_tree_section(section, nullptr, [&](ByteView b) { stretches.push_back(b); });
  auto plain = flat::read_tree_section(section);
  ASSERT_TRUE(passed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*passed->view().entries, *plain->view().entries);
  EXPECT_EQ(passed->view().directories, plain->view().directories);
  Bytes again;
  flat::write_tree_section(*passed, again);
  EXPECT_EQ(again, section);

  ASSERT_GE(stretches.size(), 2u);
  const std::uint8_t* const begin = section.data();
  const std::uint8_t* const end = section.data() + section.size();
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    EXPECT_FALSE(stretches[i].empty());
    EXPECT_GE(stretches[i].data(), begin);
    EXPECT_LE(stretches[i].data() + stretches[i].size(), end);
    if (i > 0) {
      EXPECT_EQ(stretches[i].data(), stretches[i - 1].data() + stretches[i - 1].size());
    }
  }
  // Together they hold at least every entry's path.
  const std::size_t covered = static_cast<std::size_t>(stretches.back().data() + stretches.back().size() - stretches.front().data());
  EXPECT_GE(covered, ops.size() * long_name.size());
}

// Node i of a tree of numbered files: its number in the id's first bytes.
NodeId numbered_node(std::uint32_t i) {
  NodeId n;
  std::memcpy(n.bytes.data(), &i, sizeof i);
  return n;
}

// A state of `count` files under the root, nodes 1 to `count`, from one change.
State numbered_files_state(std::uint32_t count) {
  std::vector<TreeOp> ops;
  for (std::uint32_t i = 1; i <= count; ++i) ops.push_back(mk_file(numbered_node(i), kRoot, "f" + std::to_string(i)));
  State s = State::new_full();
  s.apply_change(change(1), mk_change({}, ops));
  return s;
}

// A tree kept in the index's bytes reads its whole introducer block once, to learn whether it
// may be searched in place, and then hands the block on; its answers stay the decoded tree's.
TEST(TreeSection, IntroducerBlockHandedOnOnceReadThrough) {
  constexpr std::uint32_t kNodes = 3'000;
  State s = numbered_files_state(kNodes);
  auto held = std::make_shared<Bytes>();
  flat::write_tree_section(s.tree, *held);
  std::vector<ByteView> handed;
  auto tree = flat::read_tree_section(*held, held, [&](ByteView b) { handed.push_back(b); });
  ASSERT_TRUE(tree);
  const std::size_t before = handed.size();
  for (std::uint32_t i : {1u, 1'500u, kNodes, kNodes + 1})
    EXPECT_EQ(tree->introducer(numbered_node(i)), s.tree.introducer(numbered_node(i))) << i;
  // Once, and the whole block: 4 bytes of count and 48 bytes a node.
  ASSERT_EQ(handed.size(), before + 1);
  EXPECT_EQ(handed.back().size(), 4 + 48 * std::size_t{kNodes});
  EXPECT_GE(handed.back().data(), held->data());
  EXPECT_LE(handed.back().data() + handed.back().size(), held->data() + held->size());
  EXPECT_FALSE(tree->tables_decoded());
}

// A large block goes back a stretch at a time as the test of its order reads it: the stretches
// follow one another and cover the block exactly once, and lookups still find every node.
TEST(TreeSection, LargeIntroducerBlockHandedOnInStretchesAsItIsRead) {
  constexpr std::uint32_t kNodes = 30'000;  // 1.4 MB of introducers
  State s = numbered_files_state(kNodes);
  auto held = std::make_shared<Bytes>();
  flat::write_tree_section(s.tree, *held);
  std::vector<ByteView> handed;
  auto tree = flat::read_tree_section(*held, held, [&](ByteView b) { handed.push_back(b); });
  ASSERT_TRUE(tree);
  const std::size_t before = handed.size();
  for (std::uint32_t i : {1u, 17'001u, 23'333u, kNodes, kNodes + 1})
    EXPECT_EQ(tree->introducer(numbered_node(i)), s.tree.introducer(numbered_node(i))) << i;
  ASSERT_GT(handed.size(), before + 1);
  std::size_t total = handed[before].size();
  for (std::size_t k = before + 1; k < handed.size(); ++k) {
    EXPECT_EQ(handed[k].data(), handed[k - 1].data() + handed[k - 1].size()) << k;
    total += handed[k].size();
  }
  EXPECT_EQ(total, 4 + 48 * std::size_t{kNodes});
  EXPECT_GE(handed[before].data(), held->data());
  EXPECT_LE(handed.back().data() + handed.back().size(), held->data() + held->size());
  // Asked again, nothing more is read through.
  const NodeId again = numbered_node(kNodes);
  const std::size_t after = handed.size();
  EXPECT_EQ(tree->introducer(again), s.tree.introducer(again));
  EXPECT_EQ(handed.size(), after);
  EXPECT_FALSE(tree->tables_decoded());
}

TEST(IndexCursor, CountsAreCheckedAgainstTheBytesLeft) {
  Bytes b;
  flat::write_u32(b, 3);
  b.insert(b.end(), 2, 0);
  flat::Cursor c(b);
  EXPECT_EQ(flat::read_count(c).error().message, "index: truncated");
  flat::Cursor c2(b);
  EXPECT_EQ(flat::read_count(c2, 1).error().message, "index: truncated");
  b.push_back(0);
  flat::Cursor c3(b);
  EXPECT_EQ(*flat::read_count(c3), 3u);
  flat::Cursor c4(b);
  EXPECT_EQ(flat::read_count(c4, 2).error().message, "index: truncated");
}

}  // namespace
}  // namespace vek
