// A large change applied to a history-only state that holds no stored table keeps the records
// of the files it starts as one table of their stored bytes: every record, graph key and index
// byte must be what the records made one by one give, and the state must grow on from it alike.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/flat/index.hpp"
#include "core/state/state.hpp"

namespace vek {
namespace {

constexpr std::uint32_t kFiles = 4600;  // above state::kPackedRecordsFrom

NodeId file_node(std::uint32_t i) {
  NodeId n;
  // Not in creation order: the table must come out sorted whatever order the change names them.
  const std::uint32_t k = i * 2654435761u;
  for (int b = 0; b < 4; ++b) n.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(k >> (8 * b));
  n.bytes[15] = 0x33;
  return n;
}

Hash filled(std::uint8_t i) {
  Hash h;
  h.bytes.fill(i);
  return h;
}

// The edits and text references of one change: most files one insert by reference; some an
// insert and a delete of an earlier change's atoms, some two inserts, one a replace record and
// an insert, and `with_lines` files an insert that holds its lines (which no stored record can).
// With `later_edits`, some files take one more insert and a delete after every file's first
// edits, so that a file's edits lie apart in the change.
struct Made {
  Change change;
  std::vector<TextRef> refs;  // the references of the inserts without lines, in order
};

Made large_change(std::uint32_t with_lines = 0, bool later_edits = false) {
  Made m;
  m.change.message = "many files";
  for (std::uint32_t i = 0; i < kFiles; ++i) {
    const NodeId n = file_node(i);
    m.change.tree_ops.push_back(TreeOp::create(n, NodeKind::File, {}, NodeId{}, "f" + std::to_string(i)));
    auto ref = [&](std::uint32_t k) {
      return k % 3 ? TextRef::inline_ref(filled(9), k, k + 5)
                   : TextRef::blob_ref(TextForm::CborLines, filled(static_cast<std::uint8_t>(k)), 3);
    };
    if (i < with_lines) {
      m.change.edits.push_back(Edit::insert(n, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes("x\n"))));
      continue;
    }
    m.change.edits.push_back(Edit::insert(n, Vertex::start(), Vertex::end(), Lines()));
    m.refs.push_back(ref(i));
    if (i % 11 == 0) m.change.edits.push_back(Edit::remove(n, {AtomRange{filled(7), 0, 2}}));
    if (i % 13 == 0) {
      m.change.edits.push_back(Edit::insert(n, Vertex::at(filled(8), 1), Vertex::end(), Lines()));
      m.refs.push_back(ref(i + 1));
    }
    if (i % 17 == 0) m.change.edits.push_back(Edit::replace(n, std::nullopt, filled(6)));
  }
  if (later_edits)
    for (std::uint32_t i = kFiles; i-- > with_lines;) {
      if (i % 7 != 0) continue;
      const NodeId n = file_node(i);
      m.change.edits.push_back(Edit::insert(n, Vertex::at(filled(8), 2), Vertex::end(), Lines()));
      m.refs.push_back(TextRef::blob_ref(TextForm::Raw, filled(static_cast<std::uint8_t>(i + 3)), 2));
      m.change.edits.push_back(Edit::remove(n, {AtomRange{filled(7), 2, 3}}));
    }
  return m;
}

// The same state with every record made by hand, one object each.
State by_hand(const Hash& id, const Made& m) {
  State s = State::new_history_only();
  Change bare = m.change;
  bare.edits.clear();
  for (const Edit& e : m.change.edits)
    if (e.tag == Edit::Tag::Replace) bare.edits.push_back(e);
  s.apply_change(id, bare);
  std::size_t next = 0;
  for (const Edit& e : m.change.edits) {
    if (e.tag == Edit::Tag::Replace) continue;
    auto& slot = (*s.deferred)[e.node];
    if (!slot) {
      slot = std::make_shared<DeferredGraph>();
      slot->pending.push_back(PendingEdits{id, {}});
    }
    slot->pending.back().edits.push_back(e);
    if (e.tag == Edit::Tag::Insert && e.lines.len() == 0) slot->text_refs.push_back(m.refs[next++]);
  }
  return s;
}

Bytes index_of(const State& s) {
  auto b = flat::write_index(s);
  if (!b) ADD_FAILURE() << "no index";
  return b.value_or(Bytes{});
}

TEST(PackedRecords, AreTheRecordsMadeOneByOne) {
  for (const bool later_edits : {false, true}) {
    SCOPED_TRACE(later_edits);
    const Hash id = filled(1);
    const Made m = large_change(0, later_edits);
    State s = State::new_history_only();
    s.apply_change(id, m.change, m.refs);
    ASSERT_NE(s.deferred->stored(), nullptr);
    EXPECT_TRUE(s.deferred->added().empty());
    const State want = by_hand(id, m);
    ASSERT_EQ(s.deferred->size(), want.deferred->size());
    EXPECT_EQ(s.replaces, want.replaces);
    for (std::uint32_t i = 0; i < kFiles; ++i) {
      const NodeId n = file_node(i);
      // The key is known without building the record, and is the one its fields give.
      ASSERT_EQ(s.graph_key(n), want.graph_key(n)) << i;
      const DeferredGraph& got = *s.deferred->at(n);
      const DeferredGraph& expected = *want.deferred->at(n);
      EXPECT_EQ(state::compute_graph_key(n, got), *want.graph_key(n));
      EXPECT_EQ(got.base.kind, GraphBase::Kind::None);
      EXPECT_EQ(got.text_refs, expected.text_refs);
      ASSERT_EQ(got.pending.size(), 1u);
      EXPECT_EQ(got.pending[0].change, id);
      EXPECT_EQ(got.pending[0].edits, expected.pending[0].edits);
    }
    const Bytes bytes = index_of(want);
    EXPECT_EQ(index_of(s), bytes);
    // Written as pieces, the records are the table's own bytes, taken as they lie.
    auto pieces = flat::write_index_pieces(s);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->joined(), bytes);
    auto back = flat::read_index(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(index_of(*back), bytes);
  }
}

// Grown on by later changes (edits of some files, a file of its own, a small change that stays
// one record a file), the state writes what the one grown from records made by hand writes.
TEST(PackedRecords, GrowOnAsRecordsMadeOneByOne) {
  const Hash id = filled(1);
  const Made m = large_change();
  State s = State::new_history_only();
  s.apply_change(id, m.change, m.refs);
  State want = by_hand(id, m);

  Change second;
  second.deps = {id};
  for (std::uint32_t i = 0; i < kFiles; i += 5)
    second.edits.push_back(Edit::remove(file_node(i), {AtomRange{id, 0, 1}}));
  const NodeId own = file_node(kFiles + 1);
  second.tree_ops.push_back(TreeOp::create(own, NodeKind::File, {}, NodeId{}, "own"));
  second.edits.push_back(Edit::insert(own, Vertex::start(), Vertex::end(), Lines()));
  const std::vector<TextRef> second_refs{TextRef::blob_ref(TextForm::CborLines, filled(5), 1)};
  for (State* st : {&s, &want}) st->apply_change(filled(2), second, second_refs);
  EXPECT_EQ(index_of(s), index_of(want));
  for (std::uint32_t i = 0; i < kFiles; i += 5) EXPECT_EQ(s.graph_key(file_node(i)), want.graph_key(file_node(i)));
  EXPECT_EQ(s.graph_key(own), want.graph_key(own));

  // A second large change of new files finds a table held: its records are made one by one.
  Change third;
  third.deps = {filled(2)};
  std::vector<TextRef> third_refs;
  for (std::uint32_t i = 0; i < kFiles; ++i) {
    const NodeId n = file_node(kFiles + 10 + i);
    third.tree_ops.push_back(TreeOp::create(n, NodeKind::File, {}, NodeId{}, "g" + std::to_string(i)));
    third.edits.push_back(Edit::insert(n, Vertex::start(), Vertex::end(), Lines()));
    third_refs.push_back(TextRef::blob_ref(TextForm::CborLines, filled(4), 2));
  }
  for (State* st : {&s, &want}) st->apply_change(filled(3), third, third_refs);
  EXPECT_FALSE(s.deferred->added().empty());
  EXPECT_EQ(index_of(s), index_of(want));
}

// Files whose insert holds its lines keep records of their own beside the table; with too few
// files left the change keeps one record a file, as a small change does.
TEST(PackedRecords, RecordsThatCannotBeStoredStayApart) {
  const Hash id = filled(1);
  struct Case {
    std::uint32_t with_lines;
    bool table;
  };
  for (const Case c : {Case{3, true}, Case{kFiles - 100, false}}) {
    SCOPED_TRACE(c.with_lines);
    const Made m = large_change(c.with_lines);
    State s = State::new_history_only();
    s.apply_change(id, m.change, m.refs);
    EXPECT_EQ(s.deferred->stored() != nullptr, c.table);
    const State want = by_hand(id, m);
    ASSERT_EQ(s.deferred->size(), want.deferred->size());
    for (std::uint32_t i = 0; i < kFiles; i += 3) {
      const NodeId n = file_node(i);
      const DeferredGraph& got = *s.deferred->at(n);
      const DeferredGraph& expected = *want.deferred->at(n);
      state::decode_stored(got);
      EXPECT_EQ(got.text_refs, expected.text_refs);
      ASSERT_EQ(got.pending.size(), 1u);
      EXPECT_EQ(got.pending[0].edits, expected.pending[0].edits);
      EXPECT_EQ(s.graph_key(n), want.graph_key(n));
      // An insert holding its lines is not in the table.
      if (i < c.with_lines) {
        EXPECT_FALSE(s.deferred->stored_key(n));
      }
    }
  }
}

}  // namespace
}  // namespace vek
