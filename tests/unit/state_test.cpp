/*
 * Builds small change histories in memory and checks what State says about them: which changes it
 * holds, which are heads, what descends from what, and which file graphs and tree entries result.
 * Two entry paths matter throughout: add_change_hashed refuses a change whose dependency is not
 * held, while apply_change takes it and leaves the gap. Ancestry and head answers are held against
 * a plain walk of the dependency lists, on histories built from index tables, so that cached
 * results cannot drift from the changes themselves. The remaining tests cover labels, clones,
 * unloaded graphs and the encoding of change metadata.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/cbor/cbor.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
const NodeId kRoot{};

// A change hash made from a number, its last byte a tag that keeps each test's hashes apart.
Hash numbered(int i, std::uint8_t tag) {
  Hash x;
  // The int goes into the leading bytes in the machine's own byte order, so hashes need not sort
  // in the order of i. On a little-endian machine 256 begins with the bytes 00 01 and 1 with 01
  // 00. Callers that need sorted dependencies therefore sort the hashes, not the numbers.
  std::memcpy(x.bytes.data(), &i, sizeof i);
  x.bytes[31] = tag;
  return x;
}

TEST(State, AddingTwiceIsHarmless) {
  State s = State::new_full();
  Change a = mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "x\n")});
  ASSERT_EQ(s.add_change_hashed(change(1), a), change(1));
  // The tree is compared by its encoding, so a second application that altered the tree in any
  // encoded detail would show, not just one that added a node.
  Bytes tree_before = encode_graph(s.tree);
  ASSERT_EQ(s.add_change_hashed(change(1), a), change(1));
  EXPECT_EQ(s.changes.size(), 1u);
  EXPECT_EQ(encode_graph(s.tree), tree_before);
  EXPECT_EQ(s.file_graph(node(1))->atoms().size(), 1u);
}

TEST(State, MissingDependencyIsTheFirstInOrder) {
  State s = State::new_full();
  ASSERT_TRUE(s.add_change_hashed(change(1), mk_change({})));
  // change(1) is held, while 2 and 3 are both absent. The error has to name change(2), the first
  // gap in dependency order, together with the change that asked for it.
  auto r = s.add_change_hashed(change(9), mk_change({change(1), change(2), change(3)}, {mk_file(node(1), kRoot, "f")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (MissingDependency{change(2), change(9)}));
  // A refused change must leave no trace: it is not stored, its file is not created, and the state
  // does not count its dependency as a gap, since nothing it holds refers to change(2).
  EXPECT_EQ(s.changes.size(), 1u);
  EXPECT_TRUE(s.tree.tables().nodes.empty());
  EXPECT_FALSE(s.missing_dependency());
  // apply_inline-style entry skips the check; the state then reports the gap.
  s.apply_change(change(9), mk_change({change(1), change(2)}));
  EXPECT_EQ(s.missing_dependency(), (MissingDependency{change(2), change(9)}));
}

TEST(State, HeadsAndHeadsOf) {
  State s = State::new_full();
  ASSERT_TRUE(s.add_change_hashed(change(10), mk_change({})));
  ASSERT_TRUE(s.add_change_hashed(change(20), mk_change({change(10)})));
  ASSERT_TRUE(s.add_change_hashed(change(30), mk_change({change(20)})));
  EXPECT_EQ(s.heads(), std::vector<Hash>{change(30)});
  // The repeated 30 must come out once, and 10 must drop out although the link between them,
  // change(20), is not among the given hashes. Reachability is judged through the whole history,
  // not within the list.
  std::vector<Hash> given{change(30), change(10), change(30)};
  EXPECT_EQ(s.heads_of(given), std::vector<Hash>{change(30)});
  // A hash the state does not hold has no known dependencies and nothing here reaches it, so it is
  // kept as a head of its own rather than dropped or refused.
  std::vector<Hash> foreign{change(99)};
  EXPECT_EQ(s.heads_of(foreign), std::vector<Hash>{change(99)});
  // Two independent changes: both, ascending.
  ASSERT_TRUE(s.add_change_hashed(change(5), mk_change({})));
  EXPECT_EQ(s.heads(), (std::vector<Hash>{change(5), change(30)}));
  // Passed in descending order to show that the result is sorted and does not merely keep the
  // order of the input.
  std::vector<Hash> both{change(20), change(5)};
  EXPECT_EQ(s.heads_of(both), (std::vector<Hash>{change(5), change(20)}));
  EXPECT_TRUE(State::new_full().heads().empty());
}

TEST(State, AncestorsFollowTheStateAndTheCacheIsCleared) {
  State s = State::new_full();
  // Applied before its dependency is held. The ancestor set still contains change(2), because a
  // dependency counts as an ancestor by being named, but the walk can go no further until
  // change(2) arrives.
  s.apply_change(change(3), mk_change({change(2)}));
  auto first = s.ancestors(change(3));
  EXPECT_EQ(*first, AncestorSet{change(2)});
  EXPECT_EQ(s.ancestors(change(3)), first);  // memoised
  // change(3) itself is untouched, yet its ancestors grow from {2} to {1, 2}. A cache that forgot
  // only the entry of the newly applied change would keep giving the old set for change(3).
  s.apply_change(change(2), mk_change({change(1)}));
  EXPECT_EQ(*s.ancestors(change(3)), (AncestorSet{change(1), change(2)}));
  EXPECT_TRUE(s.descends_from(change(3), change(1)));
  EXPECT_TRUE(s.descends_from(change(3), change(3)));
  EXPECT_FALSE(s.descends_from(change(1), change(3)));
  // A clone starts with an empty cache and answers the same.
  State c = s.clone();
  // Compares the returned pointers, so it fails if the clone hands out the set cached by the
  // original. The next line compares the contents, which must be equal.
  EXPECT_NE(c.ancestors(change(3)), s.ancestors(change(3)));
  EXPECT_EQ(*c.ancestors(change(3)), *s.ancestors(change(3)));
}

TEST(State, AncestorsOfALongChainDoNotRecurse) {
  State s = State::new_full();
  // Long enough that a search using one stack frame per change would risk overflowing the stack.
  // The newest change has 29999 ancestors, everything in the chain but itself.
  constexpr int n = 30000;
  auto h = [](int i) { return numbered(i, 7); };
  s.apply_change(h(0), mk_change({}));
  for (int i = 1; i < n; ++i) s.apply_change(h(i), mk_change({h(i - 1)}));
  EXPECT_EQ(s.ancestors(h(n - 1))->size(), static_cast<std::size_t>(n - 1));
  EXPECT_EQ(s.heads(), std::vector<Hash>{h(n - 1)});
  std::vector<Hash> given{h(0), h(n - 1)};
  EXPECT_EQ(s.heads_of(given), std::vector<Hash>{h(n - 1)});
  State fresh = s.clone();  // no sets worked out: asked of the generations
  EXPECT_TRUE(fresh.descends_from(h(n - 1), h(0)));
  EXPECT_FALSE(fresh.descends_from(h(0), h(n - 1)));
}

// Reachability by a plain walk of the dependencies, to hold descends_from against.
bool reaches_by_walk(const State& s, const Hash& a, const Hash& b) {
  std::vector<Hash> work{a};
  AncestorSet seen;
  while (!work.empty()) {
    Hash h = work.back();
    work.pop_back();
    auto it = s.changes.find(h);
    // A change that is not held is a dead end: its name can be reached, but nothing lies beyond
    // it.
    if (it == s.changes.end()) continue;
    for (const Hash& d : it->second->deps) {
      // Compared before the lookup of d, so a dependency that no state holds still counts as
      // reached.
      if (d == b) return true;
      if (seen.insert(d).second) work.push_back(d);
    }
  }
  return false;
}

// Shapes of history: the dependencies of changes 0, 1, 2, ... by index; -1 is a dependency no
// state holds.
using Shape = std::pair<const char*, std::vector<std::vector<int>>>;

// Each list names only lower indexes, so applying the changes in index order puts the held
// dependencies first. In the diamond, change 3 joins 1 and 2, change 5 joins 3 to the second root
// 4, and change 6 hangs off 2, which leaves 5 and 6 as heads.
std::vector<Shape> history_shapes() {
  return {
      {"chain", {{}, {0}, {1}, {2}, {3}, {4}}},
      {"diamond and a second root", {{}, {0}, {0}, {1, 2}, {}, {3, 4}, {2}}},
      {"independent edits on one root", {{}, {0}, {0}, {0}, {1}, {2}, {4, 5}, {3}}},
      {"a lacking dependency", {{}, {0, -1}, {1}, {}, {3, -1}}},
  };
}

// A full state of the shape's changes, named by `h`, with `lacking` for -1.
State state_of_shape(const std::vector<std::vector<int>>& deps, const std::function<Hash(int)>& h,
                     const Hash& lacking) {
  State s = State::new_full();
  for (std::size_t i = 0; i < deps.size(); ++i) {
    std::vector<Hash> d;
    for (int k : deps[i]) d.push_back(k < 0 ? lacking : h(k));
    // Index order is not hash order, so the list is sorted by hash before it goes into the change.
    hash::sort_unique_in_place(d);
    // Goes through apply_change because add_change_hashed would refuse the shapes in which a
    // dependency is lacking.
    s.apply_change(h(static_cast<int>(i)), mk_change(d));
  }
  return s;
}

TEST(State, DescendsFromAnswersAsTheDependenciesSayOnEveryShape) {
  auto h = [](int i) { return numbered(i, 9); };
  // Far above the indexes used by the shapes, so it cannot collide with a held change. The same
  // holds for 100001 and for the 50 added later.
  const Hash lacking = h(100000);  // a dependency no state below holds
  const std::vector<Shape> shapes = history_shapes();
  for (const auto& [name, deps] : shapes) {
    State s = state_of_shape(deps, h, lacking);
    std::vector<Hash> all;
    for (std::size_t i = 0; i < deps.size(); ++i) all.push_back(h(static_cast<int>(i)));
    all.push_back(lacking);
    all.push_back(h(100001));  // held nowhere, depended on by nothing
    // Takes ordered pairs, so each question is asked in both directions, and also of a change with
    // itself. One state answers them all, which lets later questions use whatever the earlier ones
    // worked out.
    for (const Hash& a : all)
      for (const Hash& b : all)
        EXPECT_EQ(s.descends_from(a, b), a == b || reaches_by_walk(s, a, b)) << name << " " << a.to_hex_prefix(4)
                                                                           << " of " << b.to_hex_prefix(4);
    // Adding a change answers from the new dependencies, not from what was worked out before.
    s.apply_change(h(50), mk_change({h(static_cast<int>(deps.size()) - 1)}));
    // Checked against the walk instead of a fixed true, since the new change does not reach change
    // 0 in every shape. With the lacking dependency it sits on change 4, which leads to 3 and to
    // the absent hash but not to 0.
    EXPECT_TRUE(s.descends_from(h(50), h(0)) == reaches_by_walk(s, h(50), h(0))) << name;
    EXPECT_FALSE(s.descends_from(h(0), h(50))) << name;
  }
}

// Each question asked first of a state that has answered none: one its changes' own dependency
// lists settle is answered before the whole history is indexed, and must agree with the walk.
TEST(State, DescendsFromAskedFirstAnswersAsTheDependenciesSay) {
  auto h = [](int i) { return numbered(i, 9); };
  const Hash lacking = h(100000);
  for (const auto& [name, deps] : history_shapes()) {
    std::vector<Hash> all;
    for (std::size_t i = 0; i < deps.size(); ++i) all.push_back(h(static_cast<int>(i)));
    all.push_back(lacking);
    for (const Hash& a : all)
      for (const Hash& b : all) {
        // Rebuilt for every pair, because a single earlier question could leave an index behind
        // and hide a wrong answer on the first-question path.
        const State fresh = state_of_shape(deps, h, lacking);
        EXPECT_EQ(fresh.descends_from(a, b), a == b || reaches_by_walk(fresh, a, b))
            << name << " " << a.to_hex_prefix(4) << " of " << b.to_hex_prefix(4);
      }
  }
}

// The heads among given changes: those no other given change reaches.
std::vector<Hash> heads_by_walk(const State& s, std::vector<Hash> given) {
  // Sorting and removing duplicates up front gives the order and uniqueness expected of heads_of.
  // It is also harmless for a hash to be tested against itself below, as the walk does not find a
  // change among its own ancestors when the history has no cycle.
  hash::sort_unique_in_place(given);
  std::vector<Hash> out;
  for (const Hash& h : given)
    if (std::none_of(given.begin(), given.end(), [&](const Hash& g) { return reaches_by_walk(s, g, h); }))
      out.push_back(h);
  return out;
}

TEST(State, HeadsOfAnswersAsTheDependenciesSayOnEveryShape) {
  auto h = [](int i) { return numbered(i, 12); };
  const Hash lacking = h(100000);  // a dependency no state below holds
  std::vector<Shape> shapes = history_shapes();
  // Root 0 is as old as root 1 but is joined only by change 7, after the line from 1 to 6. Asked
  // about 0 and 6, both are heads although 6 sits far higher; asked about 0 and 7, only 7 is.
  // Comparing depth alone would get the first case wrong.
  shapes.push_back({"an old root beside a long line", {{}, {}, {1}, {2}, {3}, {4}, {5}, {6, 0}}});
  for (const auto& [name, deps] : shapes) {
    SCOPED_TRACE(name);
    State s = state_of_shape(deps, h, lacking);
    const int n = static_cast<int>(deps.size());
    // Every pair and triple of held changes, each with the lacking one and one held nowhere.
    std::vector<std::vector<Hash>> asked{{}};
    for (int a = 0; a < n; ++a)
      for (int b = a; b < n; ++b) {
        asked.push_back({h(a), h(b)});
        asked.push_back({h(b), h(a), lacking});
        asked.push_back({h(a), h(100001)});
        // c goes in front of a and b, so the hashes do not arrive in index order.
        for (int c = b + 1; c < n; ++c) asked.push_back({h(c), h(a), h(b)});
      }
    std::vector<Hash> all;
    for (int i = 0; i < n; ++i) all.push_back(h(i));
    asked.push_back(all);
    for (const auto& given : asked) EXPECT_EQ(s.heads_of(given), heads_by_walk(s, given)) << given.size();

    // A copy that drops its newest change (taking a state down to earlier heads) answers for
    // what it now holds, not from the index worked out before.
    State later = s.clone();
    EXPECT_EQ(later.heads_of(all), heads_by_walk(later, all));  // builds its index
    EXPECT_TRUE(later.descends_from(h(n - 1), h(n - 1)));
    // Erases straight from the map, without a State method that could clear the index. The state
    // has to notice by itself that the index no longer fits. In these shapes nothing depends on
    // the last change, so removing it opens no new gap.
    later.changes.erase(h(n - 1));
    for (const auto& given : asked) EXPECT_EQ(later.heads_of(given), heads_by_walk(later, given)) << given.size();
    // The list still includes the erased change, which now behaves like one never held: it
    // descends from itself and from nothing else.
    for (const Hash& a : all)
      for (const Hash& b : all)
        EXPECT_EQ(later.descends_from(a, b), a == b || reaches_by_walk(later, a, b));
  }
}

TEST(State, DescendsFromAskedByManyThreadsAtOnceAgrees) {
  auto h = [](int i) { return numbered(i, 11); };
  // Two chains from one root, joined at the top.
  State s = State::new_full();
  constexpr int n = 2000;
  s.apply_change(h(0), mk_change({}));
  // Changes 1 to 999 form one chain on the root. Change 1000 starts the second by depending on 0
  // again, and 1001 to 1999 follow it. Change 2000 then joins the tops, 999 and 1999.
  for (int i = 1; i < n; ++i) s.apply_change(h(i), mk_change({h(i < n / 2 ? i - 1 : i == n / 2 ? 0 : i - 1)}));
  std::vector<Hash> top{h(n / 2 - 1), h(n - 1)};
  hash::sort_unique_in_place(top);
  s.apply_change(h(n), mk_change(top));
  // Workers only count disagreements; the one expectation runs after they have been joined. No
  // question is asked before the threads start, so they also compete over the first one.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Starting at t and stepping by 7, threads 0 to 6 cover every index between them, and thread
      // 7 repeats those of thread 0 from 7 on, so some questions are asked twice, possibly at the
      // same time.
      for (int i = t; i < n; i += 7) {
        // False only at i = 999, where the next index, 1000, opens the other chain and must not
        // descend from 999.
        const bool same_chain = (i < n / 2) == ((i + 1) < n / 2);
        if (!s.descends_from(h(n), h(i)) || s.descends_from(h(i), h(n)) ||
            (i + 1 < n && s.descends_from(h(i + 1), h(i)) != (same_chain || i == 0)))
          ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(State, ChangeLabels) {
  State s = State::new_full();
  // The label takes the first 8 hex digits of the change id and the first line of the message. The
  // carriage return must go along with the newline, or it would end up inside the quotes.
  Change c = mk_change({}, {}, {}, "fix the parser\r\nsecond line\n");
  c.change_id = *ChangeId::from_hex("0123456789abcdef0123456789abcdef");
  s.apply_change(change(1), c);
  EXPECT_EQ(s.change_label(change(1)), "01234567 \"fix the parser\"");
  Change empty = mk_change({}, {}, {}, "");
  empty.change_id = c.change_id;
  s.apply_change(change(2), empty);
  EXPECT_EQ(s.change_label(change(2)), "01234567 \"\"");
  // A change that is not held has no id or message to show, so the label falls back to # and 12
  // digits of its hash.
  EXPECT_EQ(s.change_label(change(3)), "#" + change(3).to_hex_prefix(12));
}

TEST(State, LatestChange) {
  State s = State::new_full();
  Change a = mk_change({});
  a.hlc = {100, 1};
  Change b = a;
  Change c = a;
  // The first clock field decides before the second, so {99, 5} loses to {100, 1}. Changes 1 and 2
  // carry equal clocks, and the tie must fall to change(2).
  c.hlc = {99, 5};
  s.apply_change(change(1), a);
  s.apply_change(change(2), b);
  s.apply_change(change(3), c);
  // change(9) is not held and must be passed over. When nothing in the list is held, as below,
  // there is no latest change.
  std::vector<Hash> all{change(3), change(2), change(1), change(9)};
  EXPECT_EQ(state::latest_change(s, all), change(2));
  std::vector<Hash> none{change(8), change(9)};
  EXPECT_FALSE(state::latest_change(s, none));
}

TEST(State, CloneIsIndependentAndSharesUntilWritten) {
  State s = State::new_full();
  s.apply_change(change(1), mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "a\n")}));
  State c = s.clone();
  // Pointer equality shows that cloning did not copy the graph. The edit applied to the clone must
  // then give it a graph of its own, or the new line would appear in the original too.
  EXPECT_EQ(c.graphs.at(node(1)).get(), s.graphs.at(node(1)).get());
  Change more = mk_change({change(1)}, {mk_file(node(2), kRoot, "g")},
                          {Edit::insert(node(1), Vertex::at(change(1), 0), Vertex::end(), text("b\n"))});
  c.apply_change(change(2), more);
  EXPECT_NE(c.graphs.at(node(1)).get(), s.graphs.at(node(1)).get());
  EXPECT_EQ(as_string(s.render_text(node(1)).first), "a\n");
  EXPECT_EQ(as_string(c.render_text(node(1)).first), "a\nb\n");
  EXPECT_EQ(s.tree.view().entries->size(), 1u);
  EXPECT_EQ(c.tree.view().entries->size(), 2u);
  EXPECT_FALSE(s.contains_change(change(2)));
}

TEST(State, FileGraphOfUnloadedNodeStops) {
  State s = State::new_history_only();
  s.apply_change(change(1), mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "a\n")}));
  // The death test runs the call in a child process, so the state is still usable afterwards. A
  // file whose graph was not loaded stops the program, whereas a node the state knows nothing of
  // gives a null pointer.
  EXPECT_DEATH((void)s.file_graph(node(1)),
               "file graph " + node(1).to_hex_prefix(12) + " of a history-only state was not loaded");
  EXPECT_EQ(s.file_graph(node(2)), nullptr);
}

TEST(ChangeMetaCodec, RoundTrip) {
  Change c = mk_change({change(1), change(2)}, {}, {}, "msg");
  c.hlc = {1234, 7};
  c.kind = ChangeKind::Resolution;
  c.author = change(5);
  ChangeMeta m = ChangeMeta::of(c);
  // The hash is passed in and comes back as the first half of the pair, because the metadata does
  // not carry the name of its own change.
  auto v = m.encode(change(9));
  auto back = ChangeMeta::decode(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, change(9));
  EXPECT_EQ(back->second, m);
  EXPECT_EQ(cbor::encode(back->second.encode(back->first)), cbor::encode(v));

  ReplaceRecord r{std::nullopt, change(3), change(4)};
  auto rb = ReplaceRecord::decode(r.encode());
  ASSERT_TRUE(rb);
  EXPECT_EQ(*rb, r);
  // One record lacks its first value and the other its last, so an absent value has to survive the
  // trip at both ends.
  std::vector<ReplaceRecord> list{r, ReplaceRecord{change(4), change(6), std::nullopt}};
  auto nb = state::decode_node_replaces(state::encode_node_replaces(node(1), list));
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->first, node(1));
  EXPECT_EQ(nb->second, list);
}

TEST(ChangeMetaCodec, DecodeErrors) {
  using cbor::Value;
  // Builds a well-formed array of 8 fields and swaps a single one, so the error can come only from
  // the field under test.
  auto meta = [](std::size_t replace_at, Value v) {
    cbor::Array a{Value::bytes(Bytes(32)), Value::bytes(Bytes(16)), Value::array(), Value::text("m"),
                  Value::uint(1),          Value::uint(2),          Value::uint(0),  Value::bytes(Bytes(32))};
    a[replace_at] = std::move(v);
    return Value::array(std::move(a));
  };
  struct Case {
    Value v;
    std::string message;
  };
  // Rows go from the outer array to its fields in order, and for most fields the wrong type comes
  // before the wrong length or range. 1 << 32 is one more than the largest 32-bit value, and so
  // the smallest number the logical field must refuse.
  std::vector<Case> metas = {
      {Value::uint(1), "change meta: expected array"},
      {Value::array({Value::uint(1)}), "change meta: expected 8 fields"},
      {meta(0, Value::text("h")), "hash: expected bytes"},
      {meta(0, Value::bytes(Bytes(31))), "hash: expected 32 bytes"},
      {meta(1, Value::uint(0)), "change id: expected bytes"},
      {meta(1, Value::bytes(Bytes(15))), "change id: expected 16 bytes"},
      {meta(2, Value::map()), "deps: expected array"},
      {meta(2, Value::array({Value::uint(0)})), "dep: expected bytes"},
      {meta(2, Value::array({Value::bytes(Bytes(3))})), "dep: expected 32 bytes"},
      {meta(3, Value::bytes(Bytes(1))), "message: expected text"},
      {meta(4, Value::text("1")), "wall: expected unsigned integer"},
      {meta(5, Value::null()), "logical: expected unsigned integer"},
      {meta(5, Value::uint(1ULL << 32)), "logical: exceeds u32"},
      {meta(6, Value::boolean(true)), "kind: expected unsigned integer"},
      {meta(6, Value::uint(3)), "unknown change kind 3"},
      {meta(7, Value::null()), "author: expected bytes"},
      {meta(7, Value::bytes(Bytes(16))), "author: expected 32 bytes"},
  };
  for (const auto& c : metas) {
    auto r = ChangeMeta::decode(c.v);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // A record is a change followed by two blobs. Null is refused for the change but accepted for a
  // blob: in the last row the null passes and the 33 bytes after it cause the error.
  auto rec = [](Value a, Value b, Value c) { return Value::array({std::move(a), std::move(b), std::move(c)}); };
  auto node_list = [](Value node, Value records) { return Value::array({std::move(node), std::move(records)}); };
  std::vector<Case> replaces = {
      {Value::map(), "replace: expected array"},
      {Value::array({Value::bytes(Bytes(16))}), "replace: expected [node, records]"},
      {node_list(Value::uint(0), Value::array()), "node: expected bytes"},
      {node_list(Value::bytes(Bytes(17)), Value::array()), "node: expected 16 bytes"},
      {node_list(Value::bytes(Bytes(16)), Value::uint(0)), "records: expected array"},
      {node_list(Value::bytes(Bytes(16)), Value::array({Value::uint(0)})), "record: expected array"},
      {node_list(Value::bytes(Bytes(16)), Value::array({Value::array()})), "record: expected 3 fields"},
      {node_list(Value::bytes(Bytes(16)), Value::array({rec(Value::null(), Value::null(), Value::null())})),
       "change: expected bytes"},
      {node_list(Value::bytes(Bytes(16)), Value::array({rec(Value::bytes(Bytes(2)), Value::null(), Value::null())})),
       "change: expected 32 bytes"},
      {node_list(Value::bytes(Bytes(16)), Value::array({rec(Value::bytes(Bytes(32)), Value::uint(1), Value::null())})),
       "blob: expected bytes"},
      {node_list(Value::bytes(Bytes(16)),
                 Value::array({rec(Value::bytes(Bytes(32)), Value::null(), Value::bytes(Bytes(33)))})),
       "blob: expected 32 bytes"},
  };
  for (const auto& c : replaces) {
    auto r = state::decode_node_replaces(c.v);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace vek

namespace vek {
namespace {

using namespace vek::testing;

TEST(State, ChangesAreNamedByTheirEncoding) {
  State s = State::new_full();
  Change a = mk_change({}, {mk_file(node(1), NodeId{}, "f")}, {insert_at_start(node(1), "x\n")});
  auto h = s.add_change(a);
  ASSERT_TRUE(h);
  // add_change works the name out itself from the object kind and the encoded change, so the same
  // change gets the same name in any state.
  EXPECT_EQ(*h, hash::object_id(ObjectKind::Change, a.encode()));
  Change b = mk_change({*h}, {}, {}, "second");
  State t = State::new_full();
  // The error has to name b by its computed hash, although the caller never supplied one.
  // apply_inline then takes the same change despite the gap and returns that same name.
  EXPECT_EQ(t.add_change(b).error(), (MissingDependency{*h, hash::object_id(ObjectKind::Change, b.encode())}));
  EXPECT_EQ(t.apply_inline(b), hash::object_id(ObjectKind::Change, b.encode()));
  EXPECT_TRUE(t.contains_change(hash::object_id(ObjectKind::Change, b.encode())));
}

}  // namespace
}  // namespace vek
