#include <gtest/gtest.h>

#include "core/hash/hash.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/state/state.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

class RepoLoadHeads : public StatesRepoFixture {
 protected:
  // A chain a <- b <- c, each change a normal one.
  struct Chain {
    Hash a, b, c;
  };
  Chain chain(Repo& r) {
    Chain ch;
    ch.a = put_change(r, {}, "a");
    ch.b = put_change(r, {ch.a}, "b");
    ch.c = put_change(r, {ch.b}, "c");
    return ch;
  }
  static void drop_object(Repo& r, const Hash& h) {
    ASSERT_TRUE(std::filesystem::remove(r.store.loose_path(h))) << "object not loose";
  }
};

TEST_F(RepoLoadHeads, AddChangesReadsEverythingReachableAndValidates) {
  Repo r = init_repo();
  Chain ch = chain(r);
  for (bool history : {false, true}) {
    State start = history ? State::new_history_only() : State::new_full();
    // A hash listed twice, and one reachable twice, are each read once; the result is the same.
    auto s = r.add_changes(std::move(start), std::vector<Hash>{ch.c, ch.a, ch.c});
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->history_only(), history);
    EXPECT_EQ(s->changes.size(), 3u);
    EXPECT_EQ(s->heads(), std::vector<Hash>{ch.c});
  }
  // A dependency absent from the store fails while reading, naming that dependency.
  Hash ghost = Hash::from_hex(std::string(64, 'd')).value();
  Hash orphan = put_change(r, {ghost}, "orphan");
  for (bool history : {false, true}) {
    auto s = r.add_changes(history ? State::new_history_only() : State::new_full(), std::vector<Hash>{orphan});
    ASSERT_FALSE(s.has_value());
    ASSERT_EQ(s.error().kind, Error::Kind::Store);
    EXPECT_EQ(s.error().store->kind, StoreError::Kind::NotFound);
    EXPECT_NE(s.error().to_string().find(ghost.to_hex()), std::string::npos) << s.error().to_string();
  }
  // Something that is not a change is the store's wrong-type error.
  Hash state_obj = put_state(r, {ch.a});
  auto wrong = r.add_changes(State::new_history_only(), std::vector<Hash>{state_obj});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().store->kind, StoreError::Kind::WrongType);
}

TEST_F(RepoLoadHeads, LoadsByHeadsWithAndWithoutCheckpoint) {
  Repo r = init_repo();
  Chain ch = chain(r);
  auto built = r.build_full_state({ch.b});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_TRUE(r.store_checkpoint("main", *built, {ch.b}));
  // With the checkpoint, the changes below it are not read again: removing one shows that.
  drop_object(r, ch.a);
  auto full = r.load_full_state({ch.c});
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_FALSE(full->history_only());
  EXPECT_EQ(full->changes.size(), 3u);
  auto hist = r.load_history_state({ch.c});
  ASSERT_TRUE(hist.has_value()) << hist.error().to_string();
  EXPECT_TRUE(hist->history_only());
  EXPECT_EQ(hist->changes.size(), 3u);
  // Building from scratch does not look for a checkpoint, so it misses the removed change.
  EXPECT_FALSE(r.build_full_state({ch.c}).has_value());
  // An ancestor of the checkpoint's state cannot use it, and is built from the changes.
  auto older = r.load_history_state({ch.a});
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().store->kind, StoreError::Kind::NotFound);
}

TEST_F(RepoLoadHeads, StateIndexHitMissAndCorruptCache) {
  Repo r = init_repo();
  Chain ch = chain(r);
  const auto path = r.state_index_path();
  EXPECT_EQ(path, r.repo_dir / "index" / ("state-" + r.workspace_id.to_hex()));

  // Miss: the state is built and the file written: count, heads, check of the body, body.
  auto first = r.load_state_index({ch.b});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->changes.size(), 2u);
  std::string file = read(path);
  ASSERT_GT(file.size(), 4u + 32 + 32);
  EXPECT_EQ(file.substr(0, 4), std::string("\1\0\0\0", 4));
  EXPECT_EQ(file.substr(4, 32), std::string(ch.b.bytes.begin(), ch.b.bytes.end()));
  std::string body = file.substr(68);
  Hash check = hash::blake3(as_bytes(body));
  EXPECT_EQ(file.substr(36, 32), std::string(check.bytes.begin(), check.bytes.end()));
  EXPECT_TRUE(body.starts_with("vek state index 1\n"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // Hit: with the changes' objects gone, only the cache can answer. {a, b} has the heads {b}.
  drop_object(r, ch.a);
  drop_object(r, ch.b);
  for (const std::vector<Hash>& heads : {std::vector<Hash>{ch.b}, std::vector<Hash>{ch.a, ch.b}}) {
    auto hit = r.load_state_index(heads);
    ASSERT_TRUE(hit.has_value()) << hit.error().to_string();
    EXPECT_TRUE(hit->history_only());
    EXPECT_EQ(hit->changes.size(), 2u);
  }
  // The cached state lacks c: rebuilt, which now fails for want of the removed objects.
  EXPECT_FALSE(r.load_state_index({ch.c}).has_value());
  // Asking for a only: a is in the cached state, but its heads {a} are not the stored {b}.
  EXPECT_FALSE(r.load_state_index({ch.a}).has_value());
  EXPECT_EQ(read(path), file);  // failed rebuilds write nothing
}

TEST_F(RepoLoadHeads, CorruptOrTruncatedCacheIsRebuiltAndRewritten) {
  Repo r = init_repo();
  Chain ch = chain(r);
  ASSERT_TRUE(r.load_state_index({ch.c}));
  const auto path = r.state_index_path();
  const std::string good = read(path);
  std::string flipped = good;
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  std::string wrong_count = good;
  wrong_count[3] = '\x7f';  // a huge head count in a short file
  for (const std::string& broken : {flipped, good.substr(0, 40), wrong_count, std::string()}) {
    write(path, broken);
    auto s = r.load_state_index({ch.c});
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->changes.size(), 3u);
    EXPECT_EQ(read(path), good);
  }
}

TEST_F(RepoLoadHeads, UnwritableIndexDirectoryDoesNotFailTheLoad) {
  Repo r = init_repo();
  Chain ch = chain(r);
  write(r.repo_dir / "index", "a file where the directory should be");
  auto s = r.load_state_index({ch.c});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->changes.size(), 3u);
}

TEST_F(RepoLoadHeads, EmptyHeadsGiveAnEmptyState) {
  Repo r = init_repo();
  auto s = r.load_state_index({});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_TRUE(s->changes.empty());
  EXPECT_EQ(read(r.state_index_path()).substr(0, 4), std::string(4, '\0'));
  EXPECT_TRUE(r.load_state_index({})->changes.empty());
}

}  // namespace
}  // namespace vek::testing
