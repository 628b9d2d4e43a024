/*
 * Checks how checkpoints are stored, found by name and used as the start of a load. A checkpoint
 * is an object in the store, and a small file under "checkpoints" holds its hash in hex for each
 * name. The tests write and overwrite those files by hand to separate three answers: found, absent
 * and corrupt. The last test loads states through a checkpoint and compares what is contained.
 */
#include <gtest/gtest.h>

#include "core/objects/checkpoint.hpp"
#include "core/repo/load.hpp"
#include "core/state/state.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

using RepoCheckpoint = StatesRepoFixture;

TEST_F(RepoCheckpoint, StoreAndReadBackWithSortedHeads) {
  Repo r = init_repo();
  State s = State::new_full();
  Change a = repo::new_working_copy_change(r.config, {}, "a");
  a.kind = ChangeKind::Normal;
  Hash ha = s.apply_inline(a);
  Change b = repo::new_working_copy_change(r.config, {ha}, "b");
  b.kind = ChangeKind::Normal;
  Hash hb = s.apply_inline(b);
  // The heads are given out of order with one twice; they are stored sorted and once each.
  auto id = r.store_checkpoint("feature/x%y", s, {hb, ha, hb});
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  // The slash becomes %2F so the name stays a single file. The percent sign is escaped too, so a
  // bookmark really named "feature%2Fx" would get "feature%252Fx" and not share a file with
  // "feature/x".
  EXPECT_EQ(r.checkpoint_pointer_path("feature/x%y"), r.repo_dir / "checkpoints" / "feature%2Fx%25y");
  EXPECT_EQ(read(r.checkpoint_pointer_path("feature/x%y")), id->to_hex());
  auto got = r.read_checkpoint("feature/x%y");
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "none" : got.error().to_string());
  EXPECT_EQ((*got)->first, *id);
  EXPECT_EQ((*got)->second.heads, (std::vector<Hash>{std::min(ha, hb), std::max(ha, hb)}));
  EXPECT_EQ((*got)->second.count, 2u);
  // Storing again stores the same objects under the same hash.
  EXPECT_EQ(*r.store_checkpoint("feature/x%y", s, {ha, hb}), *id);
  EXPECT_EQ(r.checkpoint_ids(), std::vector<Hash>{*id});
}

TEST_F(RepoCheckpoint, PointerTextsAndTargets) {
  Repo r = init_repo();
  State s = State::new_full();
  Hash id = *r.store_checkpoint("main", s, {});
  struct Case {
    std::string text;
    bool ok;
    bool found;
  };
  Hash change = put_change(r, {}, "c");
  std::string upper = id.to_hex();
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case and a trailing line break are accepted. 63 digits are corrupt. 64 digits that name
  // no stored object count as absent, not as an error.
  for (const Case& c : std::vector<Case>{{upper + "\n", true, true},
                                         {id.to_hex().substr(1), false, false},
                                         {std::string(64, 'b'), true, false}}) {
    write(r.checkpoint_pointer_path("main"), c.text);
    auto got = r.read_checkpoint("main");
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(got->has_value(), c.found) << c.text;
    else EXPECT_EQ(got.error().to_string(), "corrupt checkpoint pointer");
  }
  // This hash names a stored object, but a change and not a checkpoint, which gives the same error
  // as malformed text.
  write(r.checkpoint_pointer_path("main"), change.to_hex());
  auto wrong = r.read_checkpoint("main");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "corrupt checkpoint pointer");
  EXPECT_FALSE(r.read_checkpoint("absent")->has_value());
}

TEST_F(RepoCheckpoint, NamesWithoutPointerFilesAndListingSkips) {
  Repo r = init_repo();
  EXPECT_TRUE(r.checkpoint_ids().empty());  // no directory yet
  State s = State::new_full();
  Hash id = *r.store_checkpoint("main", s, {});
  // These names would mean the directory itself or its parent. Reading them finds nothing, while
  // storing under them is an error.
  for (const char* name : {"", ".", ".."}) {
    auto got = r.read_checkpoint(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(r.store_checkpoint(name, s, {}).has_value());
  }
  write(r.repo_dir / "checkpoints" / "stray", "not a hash");
  // This text is a valid hash, yet the dotted file must not add a second entry to the list.
  write(r.repo_dir / "checkpoints" / ".main.tmp-1234", id.to_hex());
  EXPECT_EQ(r.checkpoint_ids(), std::vector<Hash>{id});

  // Adopting needs a stored checkpoint object.
  EXPECT_TRUE(r.adopt_checkpoint("topic", id).has_value());
  EXPECT_EQ(r.read_checkpoint("topic")->value().first, id);
  // Adopting a change's hash fails, and no pointer file is left behind.
  EXPECT_FALSE(r.adopt_checkpoint("other", put_change(r, {}, "c")).has_value());
  EXPECT_FALSE(std::filesystem::exists(r.checkpoint_pointer_path("other")));
}

}  // namespace
}  // namespace vek::testing

namespace vek::testing {
namespace {

TEST_F(RepoCheckpoint, LoadStartsFromAContainedCheckpointAndAppliesTheRest) {
  Repo r = init_repo();
  Hash a = put_change(r, {}, "a");
  Hash b = put_change(r, {a}, "b");
  Hash other = put_change(r, {}, "other");
  State s = State::new_full();
  // Applying the record must give back the hash it is stored under, or the checkpoint would not
  // hold a.
  ASSERT_EQ(s.apply_inline(*r.read_change_record(a)), a);
  ASSERT_TRUE(r.store_checkpoint("topic", s, {a}));
  // A broken pointer found by listing is skipped, not an error for every load.
  write(r.repo_dir / "checkpoints" / "broken", "zz");
  for (bool history_only : {false, true}) {
    auto loaded = repo::checkpoint_state(r, {b}, history_only);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE((*loaded)->contains_change(a));
    EXPECT_TRUE((*loaded)->contains_change(b));
    // b depends on a, so once it is applied on top, a is no longer a head.
    EXPECT_EQ((*loaded)->heads(), std::vector<Hash>{b});
  }
  // The checkpoint is not contained in the state of `other`: nothing serves.
  auto none = repo::checkpoint_state(r, {other}, false);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
  // A missing change after the checkpoint is the store's error.
  auto missing = repo::checkpoint_state(r, {Hash::from_hex(std::string(64, 'c')).value()}, false);
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace vek::testing
