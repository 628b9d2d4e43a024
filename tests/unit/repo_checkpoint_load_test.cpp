/*
 * Checks which stored checkpoint a state load starts from, and what it does when a pointer file is
 * damaged, hidden or absent. The setup stores a checkpoint of change a under "topic" and puts
 * change b on top, so a load of b can start from it and apply b alone. Tests then alter pointer
 * files or remove change objects and ask again. Two outcomes are kept apart throughout: an error,
 * and a successful answer that no checkpoint fits.
 */
#include <gtest/gtest.h>

#include "core/objects/checkpoint.hpp"
#include "core/repo/load.hpp"
#include "core/state/state.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

class RepoCheckpointLoad : public StatesRepoFixture {
 protected:
  void SetUp() override {
    r_.emplace(init_repo());
    a_ = put_change(*r_, {}, "a");
    b_ = put_change(*r_, {a_}, "b");
    auto s = repo::load_state(*r_, {a_}, {.history_only = false, .checkpoint = false});
    // A fatal failure in the setup keeps the test body from running, so the tests can rely on
    // topic_ being a stored checkpoint.
    ASSERT_TRUE(s.has_value());
    auto id = r_->store_checkpoint("topic", *s, {a_});
    ASSERT_TRUE(id.has_value());
    topic_ = *id;
  }
  Repo& r() { return *r_; }
  // Loads b's state; true when a checkpoint served.
  bool served() {
    // The outer result tells of an error, the inner one of whether a checkpoint was found. An
    // error fails the test here and also returns false, so a plain false without a failure means
    // that nothing fitted.
    auto got = repo::checkpoint_state(*r_, {b_}, true);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    return got && got->has_value();
  }

  // Optional because the repository is only made in SetUp.
  std::optional<Repo> r_;
  Hash a_{}, b_{}, topic_{};
};

TEST_F(RepoCheckpointLoad, NamesBeginningWithADotAreNoCandidates) {
  // The pointer's content stays valid and it is the only one, so its name alone decides the
  // result.
  std::filesystem::rename(r().checkpoint_pointer_path("topic"), r().repo_dir / "checkpoints" / ".topic");
  EXPECT_FALSE(served());
}

TEST_F(RepoCheckpointLoad, CorruptListedPointerIsSkippedWithOneWarning) {
  write(r().repo_dir / "checkpoints" / "broken", "zz");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(served());
  // The second load meets the same broken pointer but must add no second warning, hence the single
  // line break counted below.
  EXPECT_TRUE(served());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("warning: ")) << err;
  EXPECT_NE(err.find("broken"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(RepoCheckpointLoad, CorruptPointerOfTheCurrentBookmarkIsSkippedWithAWarning) {
  ASSERT_EQ(r().config.bookmark, "main");
  // One digit short of the 64 a hash needs. The load must go on to topic's checkpoint.
  write(r().checkpoint_pointer_path("main"), std::string(63, 'a'));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(served());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Read directly, the pointer is still the error it is.
  auto direct = r().read_checkpoint("main");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().to_string(), "corrupt checkpoint pointer");
}

TEST_F(RepoCheckpointLoad, BookmarkNamesWithoutPointerFilesDoNotFailLoads) {
  for (const char* name : {"", ".", ".."}) {
    r().config.bookmark = name;
    EXPECT_TRUE(served()) << '"' << name << '"';
  }
}

TEST_F(RepoCheckpointLoad, ExactHeadsReadNoChangeAndEmptyHeadsNeedAnEmptyCheckpoint) {
  // With a's own object gone, any attempt to read that change would fail, so success shows that
  // the checkpoint alone was enough.
  std::filesystem::remove(r().store.loose_path(a_));
  auto exact = repo::checkpoint_state(r(), {a_}, false);
  ASSERT_TRUE(exact.has_value()) << exact.error().to_string();
  ASSERT_TRUE(exact->has_value());
  EXPECT_EQ((*exact)->heads(), std::vector<Hash>{a_});
  // The one checkpoint so far holds a, which the empty state does not contain, so it cannot serve.
  EXPECT_FALSE(repo::checkpoint_state(r(), {}, true)->has_value());
  ASSERT_TRUE(r().store_checkpoint("empty", State::new_full(), {}));
  auto empty = repo::checkpoint_state(r(), {}, true);
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->changes.empty());
}

TEST_F(RepoCheckpointLoad, CurrentBookmarkIsTriedFirst) {
  // Both checkpoints qualify for b; the current bookmark's (holding b itself) wins.
  auto full = repo::load_state(r(), {b_}, {.history_only = false, .checkpoint = false});
  ASSERT_TRUE(r().store_checkpoint("main", *full, {b_}));
  // This must come after the load above, which needs b. Starting from topic would mean reading b
  // to apply it, so a served load proves that main's checkpoint was used.
  std::filesystem::remove(r().store.loose_path(b_));  // only main's checkpoint holds b now
  EXPECT_TRUE(served());
}

TEST_F(RepoCheckpointLoad, ObjectStoredBeforeItsPointer) {
  auto s = repo::load_state(r(), {b_}, {.history_only = false, .checkpoint = false});
  auto id = r().store_checkpoint_object(*s, {b_});
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  // Storing the object alone publishes nothing under a name; the pointer written next does that,
  // and by then its target exists.
  EXPECT_FALSE(std::filesystem::exists(r().checkpoint_pointer_path("main")));
  EXPECT_FALSE(r().read_checkpoint("main")->has_value());
  ASSERT_TRUE(r().write_checkpoint_pointer("main", *id));
  EXPECT_EQ(r().read_checkpoint("main")->value().first, *id);
  EXPECT_FALSE(r().write_checkpoint_pointer("..", *id).has_value());
}

TEST_F(RepoCheckpointLoad, GraphBlobsOfACheckpoint) {
  // One file whose graph encodes to more than 2048 bytes, one that stays inline.
  NodeId big{}, small{};
  big.bytes[0] = 1;
  small.bytes[0] = 2;
  Change c = repo::new_working_copy_change(r().config, {}, "files");
  c.kind = ChangeKind::Normal;
  c.tree_ops.push_back(TreeOp::create(big, NodeKind::File, {}, NodeId{}, "big"));
  c.tree_ops.push_back(TreeOp::create(small, NodeKind::File, {}, NodeId{}, "small"));
  std::string text;
  // Gives 3490 bytes of text: 10 lines of 7 bytes, 90 of 8 and 300 of 9.
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + "\n";
  c.edits.push_back(Edit::insert(big, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(text))));
  c.edits.push_back(Edit::insert(small, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes("x\n"))));
  State s = State::new_full();
  Hash h = s.apply_inline(c);
  auto graphs = s.graph_blobs();
  ASSERT_EQ(graphs.size(), 2u);
  ASSERT_GE(graphs[0].second.size(), state::kInlineGraphLimit);
  auto id = r().store_checkpoint("files", s, {h});
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  auto cp = r().read_checkpoint("files");
  ASSERT_TRUE(cp.has_value() && cp->has_value());
  auto blobs = r().checkpoint_graph_blobs_of((*cp)->second);
  ASSERT_TRUE(blobs.has_value()) << blobs.error().to_string();
  // Only the big file's graph is a separate object; the small one stays inside the payload.
  ASSERT_EQ(blobs->size(), 1u);
  auto content = r().read_object((*blobs)[0]);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, graphs[0].second);
  // The checkpoint's own payload is not a graph blob list of anything else.
  Checkpoint bogus = (*cp)->second;
  // A graph blob put in the payload's place must be refused, not read as a list.
  bogus.payload = (*blobs)[0];
  EXPECT_FALSE(r().checkpoint_graph_blobs_of(bogus).has_value());
}

}  // namespace
}  // namespace vek::testing
