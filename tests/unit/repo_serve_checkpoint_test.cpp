/*
 * Builds a two-change history, asks the repository for a checkpoint of some heads, and compares
 * the returned bundle with what the store holds before and after. Asking for the bookmark's heads
 * leaves a stored checkpoint that the next request reuses, while other heads get their bundle
 * without a write. Bundles are also replayed into a new repository, which has to rebuild the state
 * without receiving a single change object. Tests call sample() first, since it sets the c1 and c2
 * hashes they name.
 */
#include <gtest/gtest.h>

#include "core/objects/blob.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/protocol/bundle.hpp"
#include "core/repo/gc.hpp"
#include "core/repo/load.hpp"
#include "core/state/state.hpp"
#include "tests/unit/repo_states_fixture.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek::testing {
namespace {

const NodeId kServeRoot{};

class RepoServeCheckpoint : public StatesRepoFixture {
 protected:
  Hash c1{}, c2{};

  // c1 makes a file with a large insert (a text blob, and a graph big enough for a graph
  // blob); c2 adds to it. The bookmark main names {c2}.
  Repo sample() {
    Repo r = init_repo();
    // One line of 5001 bytes, so the file has one atom after c1 and two after c2, the numbers that
    // receive_and_load is given.
    c1 = put_full(r, {}, {mk_file(node(1), kServeRoot, "big")}, {insert_at_start(node(1), std::string(5000, 'x') + "\n")});
    c2 = put_full(r, {c1}, {}, {insert_at_start(node(1), "top\n")});
    // The view maps a bookmark to the hash of a stored head set, not to a change, so {c2} is
    // stored first and its hash goes into the view.
    Hash s = put_state(r, {c2});
    auto [h, op] = head(r);
    View v = op.view;
    v.bookmarks[r.config.bookmark] = s;
    EXPECT_TRUE(r.record_op(h, "test", v).has_value());
    return r;
  }
  // Unlike the base fixture's put_change, this one carries tree operations and edits, so the
  // resulting state has file content to put in a payload.
  static Hash put_full(Repo& r, std::vector<Hash> deps, std::vector<TreeOp> ops, std::vector<Edit> edits) {
    Change c = repo::new_working_copy_change(r.config, std::move(deps), "m");
    c.kind = ChangeKind::Normal;
    c.tree_ops = std::move(ops);
    c.edits = std::move(edits);
    auto h = r.store.put_change(c);
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  // Snapshot of the ids in the store; two equal snapshots show that the calls between them added
  // no object.
  static std::vector<Hash> ids(Repo& r) { return *r.store.all_ids(); }

  // A shallow clone's side: store every object in order, adopt the last checkpoint, load it.
  void receive_and_load(const Bundle& b, const std::vector<Hash>& heads, std::size_t count, std::size_t lines) {
    // Each call gets its own directory, receiver-0, then receiver-1, so nothing left by an earlier
    // bundle can help a later one load.
    Repo other = init_repo("receiver-" + std::to_string(receivers_++));
    ASSERT_FALSE(b.objects.empty());
    // The loop below keeps the hash of the last object it stored and adopts that as the
    // checkpoint, so the checkpoint has to close the bundle.
    ASSERT_EQ(b.objects.back().kind, ObjectKind::Checkpoint);
    Hash last{};
    for (const BundleObject& o : b.objects) {
      EXPECT_NE(o.kind, ObjectKind::Change);
      auto h = other.store.put(o.kind, o.body);
      ASSERT_TRUE(h.has_value());
      last = *h;
    }
    ASSERT_TRUE(other.adopt_checkpoint(other.config.bookmark, last).has_value());
    auto cp = other.read_checkpoint(other.config.bookmark);
    // Two levels: the outer one is a failed read, the inner one a bookmark without a checkpoint.
    ASSERT_TRUE(cp && *cp);
    EXPECT_EQ((*cp)->second.heads, heads);
    auto state = repo::checkpoint_state(other, heads, false);
    ASSERT_TRUE(state.has_value() && state->has_value()) << (state ? "none" : state.error().to_string());
    EXPECT_EQ((*state)->changes.size(), count);
    EXPECT_EQ((*state)->file_graph(node(1))->atoms().size(), lines);
  }
  int receivers_ = 0;
};

TEST_F(RepoServeCheckpoint, BookmarkHeadsAreStoredOnceAndThenReused) {
  Repo r = sample();
  // Nothing is stored beforehand, so the checkpoint read further down can only come from the serve
  // call.
  EXPECT_FALSE(r.read_checkpoint(r.config.bookmark)->has_value());
  auto first = r.serve_checkpoint({c2});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto cp = r.read_checkpoint(r.config.bookmark);
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->second.heads, std::vector<Hash>{c2});
  EXPECT_EQ(first->objects.back().body, (*cp)->second.encode());
  // Payload chunks, payload blob, then the graph blob's chunks and blob, then the checkpoint.
  ASSERT_EQ(first->objects.size(), 5u);
  std::vector<ObjectKind> kinds;
  for (const auto& o : first->objects) kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<ObjectKind>{ObjectKind::Chunk, ObjectKind::Blob, ObjectKind::Chunk, ObjectKind::Blob,
                                            ObjectKind::Checkpoint}));
  // Hashing the second object with its kind must give the id in the checkpoint, which ties the
  // payload field to that position in the bundle.
  EXPECT_EQ(hash::object_id(ObjectKind::Blob, first->objects[1].body), (*cp)->second.payload);

  const auto stored = ids(r);
  // The repeated head collapses to {c2}, so this still counts as the bookmark's own heads and the
  // stored checkpoint answers it.
  auto again = r.serve_checkpoint({c2, c2});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(ids(r), stored);
  receive_and_load(*first, {c2}, 2, 2);
}

TEST_F(RepoServeCheckpoint, OtherHeadsAreAnsweredFromMemory) {
  Repo r = sample();
  ASSERT_TRUE(r.serve_checkpoint({c2}).has_value());
  const auto stored = ids(r);
  const Hash pointer = (*r.read_checkpoint(r.config.bookmark))->first;

  auto older = r.serve_checkpoint({c1});
  ASSERT_TRUE(older.has_value()) << older.error().to_string();
  EXPECT_EQ(ids(r), stored);  // nothing stored
  EXPECT_EQ((*r.read_checkpoint(r.config.bookmark))->first, pointer);
  // This checkpoint was not stored, so it can only be decoded from the bundle itself.
  auto cp = Checkpoint::decode(older->objects.back().body);
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->heads, std::vector<Hash>{c1});
  EXPECT_EQ(cp->count, 1u);
  receive_and_load(*older, {c1}, 1, 1);

  // Both heads, given unsorted and twice, are one request for the sorted pair.
  Hash other = put_full(r, {}, {}, {});
  // The new change has no dependencies, so neither it nor c2 contains the other and both count as
  // heads.
  auto both = r.serve_checkpoint({other, c2, other});
  auto sorted = r.serve_checkpoint(hash::sorted_unique({c2, other}));
  ASSERT_TRUE(both.has_value() && sorted.has_value());
  EXPECT_EQ(*both, *sorted);
}

TEST_F(RepoServeCheckpoint, MissingHeadFailsAndStoresNothing) {
  Repo r = sample();
  const auto stored = ids(r);
  Hash absent{};
  // A hash set by hand, not returned by a put, so no object in the store answers to it.
  absent.bytes[0] = 0x99;
  auto got = r.serve_checkpoint({absent});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Error::Kind::Store);
  EXPECT_EQ(ids(r), stored);
}

TEST_F(RepoServeCheckpoint, CheckpointCommandStoresTheBookmarkState) {
  Repo r = sample();
  auto written = r.write_checkpoint();
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  auto cp = r.read_checkpoint(r.config.bookmark);
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->first, written->id);
  EXPECT_EQ((*cp)->second.heads, std::vector<Hash>{c2});
  EXPECT_EQ(written->count, 2u);
  // payload_bytes is checked against the size of the payload object read back whole.
  auto payload = r.read_object((*cp)->second.payload);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(written->payload_bytes, payload->size());

  // A bookmark not in the view yet: a checkpoint of the empty state.
  ASSERT_TRUE(r.set_config("workspace.bookmark", "fresh"));
  // The bookmark is taken from the config at the time of the call, so changing the setting is
  // enough to aim the next checkpoint at another name.
  auto empty = r.write_checkpoint();
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_EQ(empty->count, 0u);
  EXPECT_TRUE((*r.read_checkpoint("fresh"))->second.heads.empty());
}

}  // namespace
}  // namespace vek::testing
