/*
 * Applies small hand-made changes to a State and reads back the result: file graphs, tree
 * placements, replacement records, and the deferred records that a history-only state keeps for
 * files whose graph is not built. Hashes are chosen rather than computed, so expected ids and sort
 * orders can be written out as numbers. A full state edits graphs at once and needs the inserted
 * text; a history-only state queues edits and takes references in place of texts it was not given.
 * The last tests compare whole states, since the order in which concurrent changes arrive must not
 * show in the outcome.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/cbor/cbor.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
// The zero node id is the parent of top-level entries.
const NodeId kRoot{};
const Hash kSelf{};  // an all-zero reference: the change itself

// Sorts by atom id, so a test can index the result without relying on the order in which the graph
// yields its atoms. Atoms that hold no text are passed over.
std::vector<std::pair<AtomId, std::string>> atom_texts(const FileGraph& g) {
  std::vector<std::pair<AtomId, std::string>> out;
  for (const auto& [id, atom] : g.atoms())
    if (atom.text) out.emplace_back(id, std::string(as_text(atom.text->text())));
  std::sort(out.begin(), out.end());
  return out;
}

// The counter runs on across the edits of one node: the first insert takes atoms 0 to 2 of node 1,
// the third edit takes 3 and 4. The insert into node 2 between them uses none of those numbers.
TEST(StateApply, AtomsOfOneChangeAreNumberedPerNodeInEditOrder) {
  State s = State::new_full();
  Change c = mk_change({}, {mk_file(node(1), kRoot, "f"), mk_file(node(2), kRoot, "g")},
                       {insert_at_start(node(1), "1\n2\n3\n"), insert_at_start(node(2), "other\n"),
                        Edit::insert(node(1), Vertex::at(kSelf, 2), Vertex::end(), text("4\n5\n"))});
  s.apply_change(change(1), c);
  auto f = atom_texts(*s.file_graph(node(1)));
  ASSERT_EQ(f.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(f[i].first, (AtomId{change(1), i}));
    EXPECT_EQ(f[i].second, std::to_string(i + 1) + "\n");
  }
  // Node 2 starts at 0 again although three atoms of the same change were numbered before it; an
  // atom id is unique only together with its node.
  EXPECT_EQ(atom_texts(*s.file_graph(node(2)))[0].first, (AtomId{change(1), 0}));
  // The self-referencing anchor joined the two inserts into one text.
  EXPECT_EQ(as_string(s.render_text(node(1)).first), "1\n2\n3\n4\n5\n");
}

// A change cannot contain its own hash, so it names its own operations and atoms by the zero hash.
// The move names operation 0, the create just before it, and the delete covers the half-open range
// 0 to 1, which is the line "a".
TEST(StateApply, SelfReferencesInRangesAndTreeOps) {
  State s = State::new_full();
  Change c = mk_change({}, {mk_file(node(1), kRoot, "f"), TreeOp::move(node(1), OpId{kSelf, 0}, kRoot, "g")},
                       {insert_at_start(node(1), "a\nb\n"), Edit::remove(node(1), {AtomRange{kSelf, 0, 1}})});
  s.apply_change(change(4), c);
  // Applying must put the real hash in place of the zero one: the created placement is dead under
  // change(4), and nothing is recorded under the zero hash, where later lookups by the real id
  // would miss it.
  EXPECT_FALSE(s.tree.placement_alive(OpId{change(4), 0}));
  EXPECT_EQ(s.tree.tables().deleted_placements.count(OpId{kSelf, 0}), 0u);
  EXPECT_EQ(s.tree.view().entries->count("g"), 1u);
  EXPECT_EQ(as_string(s.render_text(node(1)).first), "b\n");
}

// The deleted atoms belong to a change this state has not seen. The graph must still be made and
// hold atoms 0 and 1, so that the delete is remembered; they render as nothing.
TEST(StateApply, DeleteWithoutGraphCreatesOne) {
  State s = State::new_full();
  s.apply_change(change(2), mk_change({}, {}, {Edit::remove(node(5), {AtomRange{change(1), 0, 2}})}));
  const FileGraph* g = s.file_graph(node(5));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->atoms().size(), 2u);
  EXPECT_EQ(as_string(s.render_text(node(5)).first), "");
}

// Follows one deferred record through two changes, then shows that a node with a graph bypasses
// the deferred records.
TEST(StateApply, HistoryOnlyDefersUnloadedFilesAndEditsLoadedOnes) {
  State s = State::new_history_only();
  s.apply_change(change(1), mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "a\n")}));
  ASSERT_EQ(s.deferred->size(), 1u);
  auto rec = s.deferred->at(node(1));
  ASSERT_EQ(rec->pending.size(), 1u);
  EXPECT_EQ(rec->pending[0].change, change(1));
  // The value is arbitrary. It only marks the key as present, so that the next edit can be seen to
  // clear it.
  rec->key.set(change(77));  // a computed key

  // Unread inserts take the text references in order.
  Change bare = mk_change({change(1)}, {}, {Edit::insert(node(1), Vertex::at(change(1), 0), Vertex::end(), Lines())});
  std::vector<TextRef> refs{TextRef::blob_ref(TextForm::Raw, change(50), 1)};
  // Taken while the record has one pending change and a key; both must survive the later change to
  // the original.
  State shared = s.clone();
  s.apply_change(change(2), bare, refs);
  const auto& now = s.deferred->at(node(1));
  EXPECT_EQ(now->pending.size(), 2u);
  // One reference for two pending inserts: the first insert still holds its lines and so needs
  // none.
  EXPECT_EQ(now->text_refs, refs);
  // The key stood for the record before it grew, so keeping it would describe the wrong contents.
  EXPECT_FALSE(now->key.ready());
  // The clone taken before kept its own record (copy on write).
  EXPECT_EQ(shared.deferred->at(node(1))->pending.size(), 1u);
  EXPECT_TRUE(shared.deferred->at(node(1))->key.ready());

  // A loaded graph is edited directly.
  s.graphs[node(9)] = std::make_shared<FileGraph>();
  s.apply_change(change(3), mk_change({}, {}, {insert_at_start(node(9), "z\n")}));
  EXPECT_FALSE(s.deferred->contains(node(9)));
  EXPECT_EQ(as_string(s.render_text(node(9)).first), "z\n");
}

// Hands over the same change twice, once with texts and once without. The built graph of node 9
// must take its edit from the full reading, the unbuilt node 1 from the bare one.
TEST(StateApply, ApplyPicksTheReadingPerEdit) {
  State s = State::new_history_only();
  s.graphs[node(9)] = std::make_shared<FileGraph>();
  Change full = mk_change({}, {}, {insert_at_start(node(1), "a\n"), insert_at_start(node(9), "b\n")});
  Change bare = mk_change({}, {}, {insert_at_start(node(1), ""), insert_at_start(node(9), "")});
  bare.edits[0].lines = Lines();
  bare.edits[1].lines = Lines();
  std::vector<TextRef> refs{TextRef::inline_ref(change(1), 10, 20), TextRef::inline_ref(change(1), 30, 40)};
  s.apply(change(1), full, bare, refs);
  EXPECT_EQ(as_string(s.render_text(node(9)).first), "b\n");
  const auto& rec = s.deferred->at(node(1));
  // The second reference belongs to the insert of node 9, which used its text, so it must not end
  // up in any record.
  EXPECT_EQ(rec->text_refs, std::vector<TextRef>{refs[0]});
  // No lines here shows that the queued edit came from the bare reading.
  EXPECT_EQ(rec->pending[0].edits[0].lines.len(), 0u);
}

// A stored change's writer notes a reference for every insert; handed those, a state takes
// the unread inserts' own from them and passes the others over, growing exactly as when handed
// the unread inserts' references alone.
TEST(StateApply, ReferencesForEveryInsertGrowAsTheUnreadOnes) {
  // An insert that already carries a stored reference has no lines either, yet it must not take
  // one from the unread inserts' list.
  const TextRef stored = TextRef::blob_ref(TextForm::Raw, change(60), 3);
  auto unread = [](int n) { return Edit::insert(node(n), Vertex::start(), Vertex::end(), Lines()); };
  auto ahead = [&](int n) {
    Edit e = unread(n);
    e.stored_text = stored;
    return e;
  };
  struct Case {
    std::string name;
    std::vector<Edit> edits;
    std::vector<int> built;  // nodes whose graphs are built: their inserts keep their lines
  };
  const std::vector<Case> cases{
      {"every insert unread", {unread(1), unread(2), unread(1)}, {}},
      {"texts stored ahead between them", {ahead(3), unread(1), ahead(4), unread(2)}, {}},
      {"a built graph's insert and other edits",
       {unread(1), insert_at_start(node(9), "kept\n"), Edit::replace(node(6), std::nullopt, change(51)), ahead(3),
        Edit::remove(node(4), {AtomRange{change(1), 0, 1}}), unread(1), insert_at_start(node(9), "more\n")},
       {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Change bare = mk_change({}, {}, c.edits);
    std::vector<TextRef> every, unread_only;
    for (std::size_t i = 0; i < c.edits.size(); ++i) {
      // In the third case the inserts stand at indexes 0, 1, 3, 5 and 6. The full list gets five
      // references, while the short one gets two, 0 to 5 and 50 to 55, both for node 1. Offsets
      // made from the index keep these references distinct, so a pairing that slips by one is
      // noticed.
      const Edit& e = c.edits[i];
      if (e.tag != Edit::Tag::Insert) continue;
      const TextRef ref = TextRef::inline_ref(change(2), static_cast<std::uint32_t>(10 * i), static_cast<std::uint32_t>(10 * i + 5));
      every.push_back(e.stored_text ? *e.stored_text : ref);
      if (!e.stored_text && e.lines.len() == 0) unread_only.push_back(ref);
    }
    State by_every = State::new_history_only(), by_unread = State::new_history_only();
    // Both states need the same built graphs before the change, since a built graph decides
    // whether an insert is edited in or queued.
    for (State* st : {&by_every, &by_unread})
      for (int n : c.built) st->graphs[node(n)] = std::make_shared<FileGraph>();
    // The last argument says how the list is to be read. Without it a reference meant for a stored
    // or built insert would be handed to the next unread one.
    by_every.apply_change(change(2), bare, every, {}, {}, State::RefsFor::EveryInsert);
    by_unread.apply_change(change(2), bare, unread_only);
    ASSERT_EQ(by_every.deferred->size(), by_unread.deferred->size());
    for (const auto& [node_id, record] : *by_unread.deferred) {
      ASSERT_TRUE(by_every.deferred->contains(node_id));
      const auto& other = by_every.deferred->at(node_id);
      // A record may still be held as stored bytes, so both are decoded before their fields are
      // compared.
      state::decode_stored(*record);
      state::decode_stored(*other);
      EXPECT_EQ(other->text_refs, record->text_refs);
      ASSERT_EQ(other->pending.size(), record->pending.size());
      for (std::size_t i = 0; i < record->pending.size(); ++i) EXPECT_EQ(other->pending[i].edits, record->pending[i].edits);
    }
    for (int n : c.built)
      EXPECT_EQ(as_string(by_every.render_text(node(n)).first), as_string(by_unread.render_text(node(n)).first));
    EXPECT_EQ(by_every.replaces, by_unread.replaces);
  }
}

// A reference cannot stand in for text once a graph has to be edited, whether that graph is the
// one built in a history-only state or one in a full state. The state is made inside the death
// statement, which runs in a child process, so the abort does not end the test run.
TEST(StateApplyDeathTest, TextReferencesWhereTextsAreNeeded) {
  Change bare = mk_change({}, {}, {Edit::insert(node(1), Vertex::start(), Vertex::end(), Lines())});
  std::vector<TextRef> refs{TextRef::blob_ref(TextForm::Raw, change(50), 1)};
  EXPECT_DEATH(
      {
        State s = State::new_history_only();
        s.graphs[node(1)] = std::make_shared<FileGraph>();
        s.apply_change(change(1), bare, refs);
      },
      "a change read without its text applied to a built graph");
  EXPECT_DEATH(
      {
        State s = State::new_full();
        s.apply_change(change(1), bare, refs);
      },
      "a change read without its text applied to a full state");
}

// Replacements: A installs X; B (after A) replaces X by Y; C (after A) replaces X by Z; D (after
// B and C) replaces Y and Z by W; E (after nothing) installs X again.
TEST(StateApply, ReplaceRecordsDecideTheCurrentContent) {
  const Hash X = change(0x10), Y = change(0x20), Z = change(0x30), W = change(0x40);
  const Hash A = change(1), B = change(2), C = change(3), D = change(4), E = change(5);
  const NodeId n = node(1);
  State s = State::new_full();
  s.apply_change(A, mk_change({}, {TreeOp::create(n, NodeKind::Symlink, {}, kRoot, "l")},
                              {Edit::replace(n, std::nullopt, X)}));
  EXPECT_EQ(s.binary_versions(n), std::vector<Hash>{X});
  s.apply_change(B, mk_change({A}, {}, {Edit::replace(n, X, Y)}));
  EXPECT_EQ(s.binary_versions(n), std::vector<Hash>{Y});
  s.apply_change(C, mk_change({A}, {}, {Edit::replace(n, X, Z)}));
  // B and C both replaced X without knowing of each other, so both results stay current and the
  // link is in conflict.
  EXPECT_EQ(s.binary_versions(n), (std::vector<Hash>{Y, Z}));
  std::vector<Hash> yz{Y, Z};
  // Names the changes behind the given versions, in the order of those versions.
  EXPECT_EQ(s.replaced_versions(n, yz), (std::vector<Hash>{B, C}));
  EXPECT_TRUE(s.materialize().files.at("l").is_conflicted());
  // Settling the conflict takes one edit per current version, both leading to W.
  s.apply_change(D, mk_change({B, C}, {}, {Edit::replace(n, Y, W), Edit::replace(n, Z, W)}));
  EXPECT_EQ(s.binary_versions(n), std::vector<Hash>{W});
  EXPECT_FALSE(s.materialize().files.at("l").is_conflicted());
  s.apply_change(E, mk_change({}, {}, {Edit::replace(n, std::nullopt, X)}));
  // E replaced nothing and knew of no other change, so its X is current again even though the X
  // from A was replaced. The versions come sorted by hash, 0x10 before 0x40.
  EXPECT_EQ(s.binary_versions(n), (std::vector<Hash>{X, W}));
  // D is listed twice because it has two records, one for Y and one for Z; binary_versions folds
  // them into a single W.
  EXPECT_EQ(s.current_replacements(n), (std::vector<std::pair<Hash, Hash>>{{D, W}, {D, W}, {E, X}}));
}

// Two concurrent changes that write equal content agree, so one version is reported and there is
// nothing to resolve.
TEST(StateApply, SameContentTwiceAndRemoval) {
  const Hash X = change(0x10);
  const NodeId n = node(1);
  State s = State::new_full();
  s.apply_change(change(1), mk_change({}, {}, {Edit::replace(n, std::nullopt, X)}));
  s.apply_change(change(2), mk_change({}, {}, {Edit::replace(n, std::nullopt, X)}));
  EXPECT_EQ(s.binary_versions(n), std::vector<Hash>{X});
  // A later change removes the content: nothing is current, no version remains.
  s.apply_change(change(3), mk_change({change(1), change(2)}, {}, {Edit::replace(n, X, std::nullopt)}));
  EXPECT_TRUE(s.binary_versions(n).empty());
  EXPECT_TRUE(s.current_replacements(node(2)).empty());
}

// A small history of concurrent changes on files, symlinks and the tree; every topological
// order of application gives the same state.
struct History {
  std::vector<std::pair<Hash, Change>> changes;  // in one valid order
};

// A comes first, B and C follow it independently, D needs B, and E joins C and D. The branches are
// chosen to collide: B and C insert at the same place, and each puts a different node at the root
// under the name main.c.
History sample_history() {
  History h;
  const Hash A = change(0xa0), B = change(0xb0), C = change(0xc0), D = change(0xd0), E = change(0xe0);
  // The position of an operation is its id: OpId{A, 1} below is the create of main.c and OpId{A,
  // 2} that of the link.
  h.changes.emplace_back(A, mk_change({},
                                      {mk_dir(node(1), kRoot, "src"), mk_file(node(2), node(1), "main.c"),
                                       TreeOp::create(node(3), NodeKind::Symlink, {}, kRoot, "link")},
                                      {insert_at_start(node(2), "int main;\nreturn 0;\n"),
                                       Edit::replace(node(3), std::nullopt, change(0x11))}));
  h.changes.emplace_back(B, mk_change({A}, {TreeOp::move(node(2), OpId{A, 1}, kRoot, "main.c")},
                                      {Edit::insert(node(2), Vertex::at(A, 0), Vertex::at(A, 1), text("b;\n")),
                                       Edit::replace(node(3), change(0x11), change(0x22))}));
  // Sets the mode on the placement that B moves away, and deletes the line that ends the gap into
  // which both insert.
  h.changes.emplace_back(C, mk_change({A}, {mk_file(node(4), kRoot, "main.c"), TreeOp::set_mode(node(2), OpId{A, 1}, Mode{true, false})},
                                      {Edit::insert(node(2), Vertex::at(A, 0), Vertex::at(A, 1), text("c;\n")),
                                       Edit::remove(node(2), {AtomRange{A, 1, 2}}), insert_at_start(node(4), "new\n")}));
  h.changes.emplace_back(D, mk_change({B}, {TreeOp::remove(node(3), OpId{A, 2})}, {}));
  // Replaces the content of the link that D has removed, so records of a deleted node are compared
  // too.
  h.changes.emplace_back(E, mk_change({C, D}, {mk_file(node(5), kRoot, "z")},
                                      {insert_at_start(node(5), "e\n"), Edit::replace(node(3), change(0x22), change(0x33))}));
  return h;
}

// What two equal states must share. Tree and graphs are kept in encoded form, so a difference that
// does not reach the rendered files still fails the comparison.
struct Snapshot {
  Bytes tree;
  std::map<NodeId, Bytes> graphs;
  std::map<NodeId, std::vector<Hash>> versions;
  std::map<std::string, MaterializedFile> files;
  std::vector<TreeProblem> problems;
  std::vector<Hash> heads;
};

Snapshot snapshot(const State& s) {
  Snapshot out;
  out.tree = encode_graph(s.tree);
  for (const auto& [n, g] : s.graphs) out.graphs[n] = cbor::encode(g->encode());
  for (const auto& [n, r] : s.replaces) out.versions[n] = s.binary_versions(n);
  auto m = s.materialize();
  out.files = m.files;
  out.problems = m.problems;
  out.heads = s.heads();
  return out;
}

TEST(StateApply, EveryValidOrderGivesTheSameState) {
  History h = sample_history();
  State ref = State::new_full();
  for (const auto& [hash, c] : h.changes) ASSERT_TRUE(ref.add_change_hashed(hash, c));
  Snapshot want = snapshot(ref);
  EXPECT_FALSE(want.problems.empty());  // two nodes named main.c at the root
  // The four are src, the two nodes named main.c, and z; directories count as entries.
  ASSERT_EQ(want.files.size(), 4u);  // the symlink was deleted
  EXPECT_TRUE(want.files.at("main.c.vek-conflict-1").is_conflicted());  // b; and c; side by side
  // The exec bit from C holds on the node that B moved, so this entry is the original file and not
  // the new one.
  EXPECT_TRUE(want.files.at("main.c.vek-conflict-1").mode.exec);
  // Every permutation that respects dependencies.
  std::vector<std::size_t> idx(h.changes.size());
  // Starts from the sorted order, which next_permutation needs in order to visit all 120
  // arrangements.
  std::iota(idx.begin(), idx.end(), 0);
  int orders = 0;
  do {
    State s = State::new_full();
    bool valid = true;
    for (auto i : idx) {
      // A change whose dependencies are not yet held is refused, and that marks the whole
      // arrangement as invalid.
      if (!s.add_change_hashed(h.changes[i].first, h.changes[i].second)) {
        valid = false;
        break;
      }
      (void)s.tree.view();  // keep the view built, so its in-place updates are exercised
    }
    // In a do-while loop continue goes to the condition, so the next arrangement is still
    // produced.
    if (!valid) continue;
    ++orders;
    Snapshot got = snapshot(s);
    EXPECT_EQ(got.tree, want.tree);
    EXPECT_EQ(got.graphs, want.graphs);
    EXPECT_EQ(got.versions, want.versions);
    EXPECT_EQ(got.files, want.files);
    EXPECT_EQ(got.problems, want.problems);
    EXPECT_EQ(got.heads, want.heads);
  } while (std::next_permutation(idx.begin(), idx.end()));
  // A must be first and E last, and D must follow B: BCD, BDC and CBD remain between them. Fewer
  // would mean that a valid order was refused and the comparison above skipped.
  EXPECT_GE(orders, 3);
}

}  // namespace
}  // namespace vek
