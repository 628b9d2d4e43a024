// State indexes of trees large enough that their view and records decode on the pool, into
// one block of records, left undecoded until used when the buffer is kept: the result must be
// what the one-by-one decoding of small ones gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/cbor/cbor.hpp"
#include "core/flat/index.hpp"
#include "core/state/state.hpp"

namespace vek {
namespace {

constexpr std::uint32_t kFiles = 5000;  // above the sizes that switch to the pooled decoding

NodeId file_node(std::uint32_t i) {
  NodeId n;
  for (int b = 0; b < 4; ++b) n.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  n.bytes[15] = 0x5a;
  return n;
}

Hash change_hash(std::uint8_t i) {
  Hash h;
  h.bytes.fill(i);
  return h;
}

// One change that creates every file with an insert whose text was not read, as a history
// load leaves it; every tenth file also gets a delete in a second change.
State large_state(std::uint32_t files = kFiles) {
  State s = State::new_history_only();
  Change first;
  std::vector<TextRef> refs;
  for (std::uint32_t i = 0; i < files; ++i) {
    first.tree_ops.push_back(TreeOp::create(file_node(i), NodeKind::File, {}, NodeId{}, "f" + std::to_string(i)));
    first.edits.push_back(Edit::insert(file_node(i), Vertex::start(), Vertex::end(), Lines()));
    refs.push_back(i % 2 ? TextRef::inline_ref(change_hash(1), i, i + 3)
                         : TextRef::blob_ref(TextForm::CborLines, change_hash(static_cast<std::uint8_t>(i)), 2));
  }
  s.apply_change(change_hash(1), first, refs);
  Change second;
  second.deps = {change_hash(1)};
  for (std::uint32_t i = 0; i < files; i += 10)
    second.edits.push_back(Edit::remove(file_node(i), {AtomRange{change_hash(1), 0, 1}}));
  s.apply_change(change_hash(2), second);
  return s;
}

Bytes written(const State& s) {
  auto b = flat::write_index(s);
  if (!b) ADD_FAILURE() << "no index";
  return b.value_or(Bytes{});
}

TEST(LargeStateIndex, ReadsBackAsWrittenWithAndWithoutAnOwner) {
  const State s = large_state();
  const Bytes bytes = written(s);
  auto owner = std::make_shared<const Bytes>(bytes);
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned" : "copied");
    auto back = owned ? flat::read_index(ByteView(*owner), owner) : flat::read_index(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(written(*back), bytes);
    // With the buffer kept, what did not change is written from it as it lies: the tree and
    // the records are stretches of that buffer, and only the rest was written anew.
    auto pieces = flat::write_index_pieces(*back);
    ASSERT_TRUE(pieces);
    std::size_t from_buffer = 0;
    for (const ByteView& p : pieces->pieces)
      if (p.data() >= owner->data() && p.data() + p.size() <= owner->data() + owner->size()) from_buffer += p.size();
    EXPECT_EQ(pieces->joined(), bytes);
    if (owned) EXPECT_GT(from_buffer, bytes.size() / 2);
    else EXPECT_EQ(from_buffer, 0u);
    EXPECT_EQ(*back->tree.view().entries, *s.tree.view().entries);
    ASSERT_EQ(back->deferred->size(), s.deferred->size());
    for (std::uint32_t i = 0; i < kFiles; i += 7) {
      const auto& want = *s.deferred->at(file_node(i));
      const auto& got = *back->deferred->at(file_node(i));
      // The written state holds the records its first change started as a stored table.
      state::decode_stored(want);
      // With the buffer kept the records wait to be decoded, their keys already known.
      EXPECT_EQ(got.undecoded.is_set(), owned);
      EXPECT_EQ(back->graph_key(file_node(i)), s.graph_key(file_node(i)));
      state::decode_stored(got);
      EXPECT_FALSE(got.undecoded.is_set());
      EXPECT_EQ(got.text_refs, want.text_refs);
      ASSERT_EQ(got.pending.size(), want.pending.size());
      for (std::size_t p = 0; p < got.pending.size(); ++p) {
        EXPECT_EQ(got.pending[p].change, want.pending[p].change);
        EXPECT_EQ(got.pending[p].edits, want.pending[p].edits);
      }
      EXPECT_EQ(state::compute_graph_key(file_node(i), got), s.graph_key(file_node(i)));
    }
  }
}

// A writer whose state is spent lets go of its records once they are encoded, before the tree
// is: the bytes are those of the state held whole, and it is told once.
TEST(LargeStateIndex, RecordsLetGoOfOnceEncodedGiveTheSameBytes) {
  State s = large_state();
  const Bytes bytes = written(s);
  std::size_t told = 0;
  auto pieces = flat::write_index_pieces(s, [&] {
    ++told;
    EXPECT_EQ(s.deferred->size(), std::size_t{kFiles});
    s.deferred.emplace();
  });
  ASSERT_TRUE(pieces);
  EXPECT_EQ(told, 1u);
  EXPECT_TRUE(s.deferred->empty());
  EXPECT_EQ(pieces->joined(), bytes);
  // A state that cannot be written is not told: nothing was encoded.
  State full = State::new_full();
  EXPECT_FALSE(flat::write_index_pieces(full, [&] { ++told; }));
  EXPECT_EQ(told, 1u);
}

// A first commit's records run to tens of megabytes: they are written in pieces of about a
// megabyte (the tree in one of its own) instead of one buffer grown by doubling, and the block
// lengths written before a cut must still be filled in where they lie.
TEST(LargeStateIndex, ARecordsBlockOverManyPiecesReadsBack) {
  constexpr std::uint32_t kMany = 60000;
  const State s = large_state(kMany);
  auto pieces = flat::write_index_pieces(s);
  ASSERT_TRUE(pieces);
  // Past the tree's own piece (the largest), none holds much more than a megabyte.
  std::vector<std::size_t> sizes;
  for (const Bytes& b : pieces->written) sizes.push_back(b.size());
  std::sort(sizes.begin(), sizes.end());
  ASSERT_GE(sizes.size(), 6u);
  EXPECT_LE(sizes[sizes.size() - 2], (std::size_t{1} << 20) + 4096);
  const Bytes bytes = pieces->joined();
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned" : "copied");
    auto owner = std::make_shared<const Bytes>(bytes);
    auto back = owned ? flat::read_index(ByteView(*owner), owner) : flat::read_index(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(written(*back), bytes);
    ASSERT_EQ(back->deferred->size(), std::size_t{kMany});
    for (std::uint32_t i : {0u, 1u, kMany / 2, kMany - 10, kMany - 1}) {
      const auto& want = *s.deferred->at(file_node(i));
      const auto& got = *back->deferred->at(file_node(i));
      state::decode_stored(want);
      state::decode_stored(got);
      EXPECT_EQ(got.text_refs, want.text_refs) << i;
      EXPECT_EQ(back->graph_key(file_node(i)), s.graph_key(file_node(i))) << i;
    }
  }
}

TEST(LargeStateIndex, AChangedRecordLeavesTheOthersAndAnotherReadAlone) {
  State s = large_state();
  const Bytes bytes = written(s);
  auto owner = std::make_shared<const Bytes>(bytes);
  auto back = flat::read_index(ByteView(*owner), owner);
  ASSERT_TRUE(back);
  State copy = back->clone();

  Change third;
  third.deps = {change_hash(2)};
  third.edits.push_back(Edit::remove(file_node(3), {AtomRange{change_hash(1), 1, 2}}));
  s.apply_change(change_hash(3), third);
  back->apply_change(change_hash(3), third);

  EXPECT_EQ(written(*back), written(s));
  EXPECT_EQ(back->deferred->at(file_node(3))->pending.size(), 2u);
  EXPECT_EQ(copy.deferred->at(file_node(3))->pending.size(), 1u);
  EXPECT_EQ(written(copy), bytes);
}

TEST(LargeStateIndex, TreeChangedAfterReadingIsWrittenAfresh) {
  State s = large_state();
  const Bytes bytes = written(s);
  auto owner = std::make_shared<const Bytes>(bytes);
  auto back = flat::read_index(ByteView(*owner), owner);
  ASSERT_TRUE(back);
  Change rename;
  rename.deps = {change_hash(2)};
  rename.tree_ops.push_back(TreeOp::move(file_node(7), OpId{change_hash(1), 7}, NodeId{}, "renamed"));
  s.apply_change(change_hash(4), rename);
  back->apply_change(change_hash(4), rename);
  const Bytes after = written(*back);
  EXPECT_EQ(after, written(s));
  EXPECT_NE(after, bytes);
  EXPECT_TRUE(back->tree.view().entries->contains("renamed"));
}

// Whether the bytes read back, with the buffer kept (records checked, left undecoded) and
// without it (records built); both must agree.
bool reads(const Bytes& bytes) {
  auto owner = std::make_shared<const Bytes>(bytes);
  const bool kept = flat::read_index(ByteView(*owner), owner).has_value();
  const bool built = flat::read_index(bytes).has_value();
  EXPECT_EQ(kept, built);
  return kept && built;
}

TEST(LargeStateIndex, DamageFoundWhereverItIs) {
  const Bytes bytes = written(large_state());
  ASSERT_TRUE(reads(bytes));
  // Cuts inside the view and inside the records, and a record whose base tag is unknown.
  for (std::size_t cut : {bytes.size() / 3, bytes.size() / 2, bytes.size() - 40})
    EXPECT_FALSE(reads(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)))) << "cut at " << cut;
  // The records come last, sorted by node: the last place where the count of files is followed
  // by the smallest node id starts them, and the byte after that id is the first base tag.
  Bytes start = {kFiles & 0xff, (kFiles >> 8) & 0xff, 0, 0};
  const NodeId first = file_node(0);
  start.insert(start.end(), first.bytes.begin(), first.bytes.end());
  auto at = std::find_end(bytes.begin(), bytes.end(), start.begin(), start.end());
  ASSERT_NE(at, bytes.end());
  Bytes bad = bytes;
  bad[static_cast<std::size_t>(at - bytes.begin()) + start.size()] = 7;
  EXPECT_FALSE(reads(bad));
}

TEST(LargeStateIndex, AnInlineBaseThatIsNotCborIsFoundWhenRead) {
  State s = large_state();
  auto& first = (*s.deferred)[file_node(0)];
  first = std::make_shared<DeferredGraph>(*first);
  first->base = GraphBase::from_value(cbor::Value::uint(5));
  const Bytes bytes = written(s);
  ASSERT_TRUE(reads(bytes));
  // The inline base of the first record: tag 2, its length (1) and the one byte 0x05.
  const NodeId node = file_node(0);
  Bytes start = {kFiles & 0xff, (kFiles >> 8) & 0xff, 0, 0};
  start.insert(start.end(), node.bytes.begin(), node.bytes.end());
  start.insert(start.end(), {2, 1, 0, 0, 0, 5});
  auto at = std::find_end(bytes.begin(), bytes.end(), start.begin(), start.end());
  ASSERT_NE(at, bytes.end());
  Bytes bad = bytes;
  bad[static_cast<std::size_t>(at - bytes.begin()) + start.size() - 1] = 0xff;  // a lone "break"
  EXPECT_FALSE(reads(bad));
}

}  // namespace
}  // namespace vek
