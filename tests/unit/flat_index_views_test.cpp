// The tree view and the file records of a state index as read back (the view's map in an arena,
// the records of a large index left in the stored table and built on use) answer as the state
// that was written does, on a table of trees, and go on answering alike as changes are applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/flat/index.hpp"
#include "core/flat/tree_section.hpp"
#include "core/state/state.hpp"
#include "tests/unit/tree_fixture.hpp"

namespace vek {
namespace {

NodeId numbered(std::uint32_t i) {
  NodeId n;
  for (int b = 0; b < 4; ++b) n.bytes[static_cast<std::size_t>(b) + 4] = static_cast<std::uint8_t>(i >> (8 * b));
  n.bytes[0] = static_cast<std::uint8_t>(i * 37);  // spread over the id space, not in creation order
  n.bytes[15] = 0x3c;
  return n;
}

Hash numbered_change(std::uint32_t i) {
  Hash h;
  for (int b = 0; b < 4; ++b) h.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  h.bytes[31] = 0x77;
  return h;
}

struct Step {
  std::uint32_t change = 0;
  std::vector<std::uint32_t> deps;
  std::vector<TreeOp> ops;
};

// Applies the steps; every created file also gets an insert whose text was not read.
void apply_steps(State& s, const std::vector<Step>& steps) {
  for (const Step& st : steps) {
    Change c;
    for (auto d : st.deps) c.deps.push_back(numbered_change(d));
    c.tree_ops = st.ops;
    std::vector<TextRef> refs;
    for (const TreeOp& op : st.ops) {
      if (op.tag != TreeOp::Tag::Create || op.kind != NodeKind::File) continue;
      c.edits.push_back(Edit::insert(op.node, Vertex::start(), Vertex::end(), Lines()));
      refs.push_back(TextRef::blob_ref(TextForm::CborLines, numbered_change(st.change + 1000), 3));
    }
    s.apply_change(numbered_change(st.change), c, refs);
  }
}

OpId op_of(std::uint32_t change, std::uint32_t index) { return OpId{numbered_change(change), index}; }

struct TreeCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<Step> later;  // applied to the read-back state and to the original alike
};

// `files` files in directories of 100, the directories under "top".
Step many_files(std::uint32_t change, std::uint32_t files) {
  Step st{change, {}, {}};
  st.ops.push_back(TreeOp::create(numbered(1), NodeKind::Dir, {}, NodeId{}, "top"));
  for (std::uint32_t d = 0; d * 100 < files; ++d)
    st.ops.push_back(TreeOp::create(numbered(10 + d), NodeKind::Dir, {}, numbered(1), "d" + std::to_string(d)));
  for (std::uint32_t i = 0; i < files; ++i)
    st.ops.push_back(TreeOp::create(numbered(100000 + i), NodeKind::File, {}, numbered(10 + i / 100),
                                    "f" + std::to_string(i) + ".txt"));
  return st;
}

std::vector<TreeCase> cases() {
  const NodeId root{};
  std::vector<TreeCase> out;
  out.push_back({"empty tree", {}, {{1, {}, {TreeOp::create(numbered(1), NodeKind::File, {}, root, "first")}}}});
  out.push_back({"nested directories",
                 {{1,
                   {},
                   {TreeOp::create(numbered(1), NodeKind::Dir, {}, root, "a"),
                    TreeOp::create(numbered(2), NodeKind::Dir, {}, numbered(1), "b"),
                    TreeOp::create(numbered(3), NodeKind::Dir, {}, numbered(2), "c"),
                    TreeOp::create(numbered(4), NodeKind::File, {}, numbered(3), "deep.txt"),
                    TreeOp::create(numbered(5), NodeKind::File, Mode{true, false}, numbered(1), "run"),
                    TreeOp::create(numbered(6), NodeKind::File, {}, root, "a.txt"),
                    TreeOp::create(numbered(7), NodeKind::File, {}, root, "a-b")}}},
                 {{2, {1}, {TreeOp::create(numbered(8), NodeKind::File, {}, numbered(3), "also.txt")}}}});
  out.push_back({"renames",
                 {{1,
                   {},
                   {TreeOp::create(numbered(1), NodeKind::Dir, {}, root, "src"),
                    TreeOp::create(numbered(2), NodeKind::File, {}, numbered(1), "x.c"),
                    TreeOp::create(numbered(3), NodeKind::File, {}, root, "y.c")}},
                  {2, {1}, {TreeOp::move(numbered(3), op_of(1, 2), numbered(1), "y.c")}},
                  {3, {2}, {TreeOp::move(numbered(1), op_of(1, 0), root, "lib")}}},
                 {{4, {3}, {TreeOp::move(numbered(2), op_of(1, 1), root, "x2.c")}}}});
  out.push_back({"deletions",
                 {{1,
                   {},
                   {TreeOp::create(numbered(1), NodeKind::Dir, {}, root, "gone"),
                    TreeOp::create(numbered(2), NodeKind::File, {}, numbered(1), "f"),
                    TreeOp::create(numbered(3), NodeKind::File, {}, root, "stays")}},
                  {2, {1}, {TreeOp::remove(numbered(2), op_of(1, 1)), TreeOp::remove(numbered(1), op_of(1, 0))}}},
                 {{3, {2}, {TreeOp::remove(numbered(3), op_of(1, 2))}}}});
  out.push_back({"mode change",
                 {{1, {}, {TreeOp::create(numbered(1), NodeKind::File, {}, root, "tool")}},
                  {2, {1}, {TreeOp::set_mode(numbered(1), op_of(1, 0), Mode{true, false})}}},
                 {{3, {2}, {TreeOp::set_mode(numbered(1), op_of(2, 0), Mode{false, false})}}}});
  // Two changes that place different files under one name: a conflict of the tree.
  out.push_back({"name clash",
                 {{1, {}, {TreeOp::create(numbered(1), NodeKind::File, {}, root, "base")}},
                  {2, {1}, {TreeOp::create(numbered(2), NodeKind::File, {}, root, "same")}},
                  {3, {1}, {TreeOp::create(numbered(3), NodeKind::File, {}, root, "same")}}},
                 {{4, {2, 3}, {TreeOp::remove(numbered(3), op_of(3, 0))}}}});
  out.push_back({"above 4096 files",
                 {many_files(1, 5000),
                  {2,
                   {1},
                   {TreeOp::move(numbered(100007), op_of(1, 1 + 50 + 7), numbered(1), "moved.txt"),
                    TreeOp::remove(numbered(100123), op_of(1, 1 + 50 + 123))}}},
                 {{3,
                   {2},
                   {TreeOp::create(numbered(200000), NodeKind::File, {}, numbered(12), "new.txt"),
                    TreeOp::remove(numbered(100999), op_of(1, 1 + 50 + 999))}}}});
  return out;
}

void expect_same_view(const TreeView& got, const TreeView& want) {
  EXPECT_EQ(got.problems, want.problems);
  EXPECT_EQ(*got.entries, *want.entries);
  EXPECT_EQ(got.directories, want.directories);
}

Bytes written(const State& s) {
  auto b = flat::write_index(s);
  if (!b) ADD_FAILURE() << "no index";
  return b.value_or(Bytes{});
}

TEST(IndexViews, ReadBackViewsAnswerAsTheWrittenState) {
  for (const TreeCase& tc : cases()) {
    SCOPED_TRACE(tc.name);
    State s = State::new_history_only();
    apply_steps(s, tc.steps);
    const Bytes bytes = written(s);
    auto owner = std::make_shared<const Bytes>(bytes);
    for (bool owned : {false, true}) {
      SCOPED_TRACE(owned ? "mapped" : "copied");
      auto back = owned ? flat::read_index(ByteView(*owner), owner) : flat::read_index(bytes);
      ASSERT_TRUE(back) << back.error().to_string();
      expect_same_view(back->tree.view(), s.tree.view());
      expect_same_view(back->tree.view(), tree::flatten(back->tree));
      // A copy of the view's map is a map of its own.
      TreeEntries copy = *back->tree.view().entries;
      EXPECT_EQ(copy, *s.tree.view().entries);

      State original = s.clone();
      apply_steps(original, tc.later);
      apply_steps(*back, tc.later);
      expect_same_view(back->tree.view(), original.tree.view());
      expect_same_view(back->tree.view(), tree::flatten(back->tree));
      EXPECT_EQ(written(*back), written(original));
      EXPECT_EQ(copy, *s.tree.view().entries);
    }
  }
}

// The records of a large index read with its buffer kept stay in the stored table; every
// question and change of the map must find what the map built record by record finds.
std::vector<NodeId> nodes_of(const DeferredMap& m) {
  std::vector<NodeId> out;
  for (const auto& [node, record] : m) out.push_back(node);
  std::sort(out.begin(), out.end());
  return out;
}

void expect_same_records(const State& got, const State& want) {
  const DeferredMap& g = *got.deferred;
  const DeferredMap& w = *want.deferred;
  ASSERT_EQ(g.size(), w.size());
  EXPECT_EQ(g.empty(), w.empty());
  EXPECT_EQ(nodes_of(g), nodes_of(w));
  for (const auto& [node, record] : w) {
    auto it = g.find(node);
    ASSERT_NE(it, g.end());
    EXPECT_EQ(it->first, node);
    EXPECT_EQ(!it->second, !record);
    EXPECT_EQ(got.graph_key(node), want.graph_key(node));
  }
  EXPECT_EQ(written(got), written(want));
}

TEST(IndexViews, StoredRecordsAnswerAsBuiltOnes) {
  State s = State::new_history_only();
  apply_steps(s, {many_files(1, 5000)});
  const Bytes bytes = written(s);
  auto owner = std::make_shared<const Bytes>(bytes);
  auto lazy = flat::read_index(ByteView(*owner), owner);
  auto built = flat::read_index(bytes);
  ASSERT_TRUE(lazy && built);
  ASSERT_NE(lazy->deferred->stored(), nullptr);
  EXPECT_EQ(built->deferred->stored(), nullptr);
  expect_same_records(*lazy, *built);
  const State before = lazy->clone();

  const NodeId absent = numbered(999999);
  EXPECT_FALSE(lazy->deferred->contains(absent));
  EXPECT_EQ(lazy->deferred->count(numbered(100000)), 1u);

  struct Action {
    std::string name;
    std::function<void(DeferredMap&)> run;
  };
  auto fresh = [] {
    auto r = std::make_shared<DeferredGraph>();
    r->base = GraphBase::from_blob(numbered_change(4242));
    return r;
  };
  const std::vector<Action> actions = {
      {"erase a stored record", [](DeferredMap& m) { EXPECT_EQ(m.erase(numbered(100003)), 1u); }},
      {"erase it again", [](DeferredMap& m) { EXPECT_EQ(m.erase(numbered(100003)), 0u); }},
      {"erase an absent node", [&](DeferredMap& m) { EXPECT_EQ(m.erase(absent), 0u); }},
      {"replace through []", [&](DeferredMap& m) { m[numbered(100004)] = fresh(); }},
      {"replace by insert_or_assign", [&](DeferredMap& m) { m.insert_or_assign(numbered(104999), fresh()); }},
      {"add a node", [&](DeferredMap& m) { m.insert_or_assign(numbered(300000), fresh()); }},
      {"read through [] only", [](DeferredMap& m) { EXPECT_TRUE(m[numbered(100010)]); }},
      {"erase an added node", [](DeferredMap& m) { EXPECT_EQ(m.erase(numbered(300000)), 1u); }},
      {"erase the first and the last", [](DeferredMap& m) {
         const NodeId first = nodes_of(m).front(), last = nodes_of(m).back();
         EXPECT_EQ(m.erase(first), 1u);
         EXPECT_EQ(m.erase(last), 1u);
       }},
  };
  for (const Action& a : actions) {
    SCOPED_TRACE(a.name);
    a.run(*lazy->deferred);
    a.run(*built->deferred);
    expect_same_records(*lazy, *built);
  }
  // A change applied to a record builds it and leaves the stored one to the other holders.
  Change edit;
  edit.deps = {numbered_change(1)};
  edit.edits.push_back(Edit::remove(numbered(100020), {AtomRange{numbered_change(1), 0, 1}}));
  lazy->apply_change(numbered_change(2), edit);
  built->apply_change(numbered_change(2), edit);
  expect_same_records(*lazy, *built);
  EXPECT_EQ(written(before), bytes);
  EXPECT_EQ(before.deferred->at(numbered(100020))->pending.size(), 1u);
  EXPECT_EQ(lazy->deferred->at(numbered(100020))->pending.size(), 2u);
}

TEST(IndexViews, StoredRecordsAreBuiltOnceAcrossThreads) {
  State s = State::new_history_only();
  apply_steps(s, {many_files(1, 5000)});
  const Bytes bytes = written(s);
  auto owner = std::make_shared<const Bytes>(bytes);
  auto lazy = flat::read_index(ByteView(*owner), owner);
  ASSERT_TRUE(lazy);
  const DeferredMap& m = *lazy->deferred;
  std::vector<std::vector<const DeferredGraph*>> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 5000; ++i) seen[t].push_back(m.find(numbered(100000 + i))->second.get());
    });
  for (auto& t : threads) t.join();
  for (std::size_t t = 1; t < seen.size(); ++t) EXPECT_EQ(seen[t], seen[0]);
  EXPECT_EQ(std::count(seen[0].begin(), seen[0].end(), nullptr), 0);
}

// Read in place, the stored flattened tree lists exactly the entries the decoded view holds; it
// stands only while no op has been applied, and a damaged one is never taken for a view.
// A view decoded on first use hands the stretches of its block on as a decode during the read
// would, so that what the decode faulted in does not stay beside the view built from it.
TEST(IndexViews, AViewDecodedLaterHandsItsBlockOn) {
  State s = State::new_history_only();
  apply_steps(s, {many_files(1, 5000)});
  const Bytes bytes = written(s);
  auto owner = std::make_shared<const Bytes>(bytes);
  std::vector<ByteView> passed;
  auto back = flat::read_index(ByteView(*owner), owner, [&](ByteView part) { passed.push_back(part); });
  ASSERT_TRUE(back) << back.error().to_string();
  const ByteView block = back->tree.stored_view_block();
  ASSERT_FALSE(block.empty());
  const std::size_t before = passed.size();
  expect_same_view(back->tree.view(), s.tree.view());
  ASSERT_GT(passed.size(), before);
  // What the decode hands on is the block's entries, one stretch after another from its start.
  const std::uint8_t* at = block.data();
  for (std::size_t i = before; i < passed.size(); ++i) {
    EXPECT_EQ(passed[i].data(), at);
    at = passed[i].data() + passed[i].size();
  }
  EXPECT_LE(at, block.data() + block.size());
  EXPECT_GT(at - block.data(), static_cast<std::ptrdiff_t>(block.size() / 2));
}

TEST(IndexViews, StoredViewItemsListTheDecodedView) {
  for (const TreeCase& tc : cases()) {
    SCOPED_TRACE(tc.name);
    State s = State::new_history_only();
    apply_steps(s, tc.steps);
    const Bytes bytes = written(s);
    auto owner = std::make_shared<const Bytes>(bytes);
    auto back = flat::read_index(ByteView(*owner), owner);
    ASSERT_TRUE(back) << back.error().to_string();
    const ByteView block = back->tree.stored_view_block();
    ASSERT_FALSE(block.empty());
    auto items = flat::stored_view_items(block);
    const TreeView& want = s.tree.view();
    if (!want.problems.empty()) {
      EXPECT_FALSE(items);  // a tree with problems stores no view
      expect_same_view(back->tree.view(), want);
      continue;
    }
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), want.entries->size());
    std::size_t i = 0;
    for (const auto& [path, e] : *want.entries) {
      const flat::StoredViewItem& got = (*items)[i++];
      EXPECT_EQ(got.path, path);
      EXPECT_EQ(got.entry.node, e.node);
      EXPECT_EQ(got.entry.kind, e.kind);
      EXPECT_EQ(got.entry.mode, e.mode);
    }
    // Cut short anywhere past its header, the block is refused whole, and so is its decoding.
    for (std::size_t cut : {block.size() / 3, block.size() / 2, block.size() - 1}) {
      if (cut < 5 || (!items->empty() && cut >= block.size() - 4 * items->size() - 4)) continue;
      EXPECT_FALSE(flat::stored_view_items(block.first(cut))) << cut;
      EXPECT_FALSE(flat::decode_view_block(block.first(cut))) << cut;
    }
    // Nothing read yet: an op applied now still leaves the view as flattening gives it.
    State later = s.clone();
    apply_steps(later, tc.later);
    apply_steps(*back, tc.later);
    EXPECT_TRUE(back->tree.stored_view_block().empty());
    expect_same_view(back->tree.view(), later.tree.view());
    expect_same_view(back->tree.view(), tree::flatten(back->tree));
  }
}

}  // namespace
}  // namespace vek
