#include <gtest/gtest.h>

#include "core/hash/hash.hpp"
#include "core/flat/index.hpp"
#include "core/ops/history/history_entry.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/repo/load.hpp"
#include "core/repo/state_cache.hpp"
#include "core/state/state.hpp"
#include "tests/unit/repo_states_fixture.hpp"
#include "core/ops/history/history.hpp"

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
    auto s = repo::add_changes(r, std::move(start), std::vector<Hash>{ch.c, ch.a, ch.c});
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->history_only(), history);
    EXPECT_EQ(s->changes.size(), 3u);
    EXPECT_EQ(s->heads(), std::vector<Hash>{ch.c});
  }
  // A dependency absent from the store fails while reading, naming that dependency.
  Hash ghost = Hash::from_hex(std::string(64, 'd')).value();
  Hash orphan = put_change(r, {ghost}, "orphan");
  for (bool history : {false, true}) {
    auto s = repo::add_changes(r, history ? State::new_history_only() : State::new_full(), std::vector<Hash>{orphan});
    ASSERT_FALSE(s.has_value());
    ASSERT_EQ(s.error().kind, Error::Kind::Store);
    EXPECT_EQ(s.error().as<StoreError>()->kind, StoreError::Kind::NotFound);
    EXPECT_NE(s.error().to_string().find(ghost.to_hex()), std::string::npos) << s.error().to_string();
  }
  // Something that is not a change is the store's wrong-type error.
  Hash state_obj = put_state(r, {ch.a});
  auto wrong = repo::add_changes(r, State::new_history_only(), std::vector<Hash>{state_obj});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().as<StoreError>()->kind, StoreError::Kind::WrongType);
}

TEST_F(RepoLoadHeads, LoadsByHeadsWithAndWithoutCheckpoint) {
  Repo r = init_repo();
  Chain ch = chain(r);
  auto built = repo::load_state(r, {ch.b}, {.history_only = false, .checkpoint = false});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_TRUE(r.store_checkpoint("main", *built, {ch.b}));
  // With the checkpoint, the changes below it are not read again: removing one shows that.
  drop_object(r, ch.a);
  auto full = repo::load_state(r, {ch.c}, {.history_only = false});
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_FALSE(full->history_only());
  EXPECT_EQ(full->changes.size(), 3u);
  auto hist = repo::load_state(r, {ch.c});
  ASSERT_TRUE(hist.has_value()) << hist.error().to_string();
  EXPECT_TRUE(hist->history_only());
  EXPECT_EQ(hist->changes.size(), 3u);
  // Building from scratch does not look for a checkpoint, so it misses the removed change.
  EXPECT_FALSE(repo::load_state(r, {ch.c}, {.history_only = false, .checkpoint = false}).has_value());
  // An ancestor of the checkpoint's state cannot use it, and is built from the changes.
  auto older = repo::load_state(r, {ch.a});
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().as<StoreError>()->kind, StoreError::Kind::NotFound);
}

TEST_F(RepoLoadHeads, StateIndexHitMissAndCorruptCache) {
  Repo r = init_repo();
  Chain ch = chain(r);
  const auto path = r.state_index_path();
  EXPECT_EQ(path, r.repo_dir / "index" / ("state-" + r.workspace_id.to_hex()));

  // Miss: the state is built and the file written: count, heads, check of the body, body.
  auto first = repo::load_state(r, {ch.b}, {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->changes.size(), 2u);
  std::string file = read(path);
  ASSERT_GT(file.size(), 4u + 32 + 32);
  EXPECT_EQ(file.substr(0, 4), std::string("\1\0\0\0", 4));
  EXPECT_EQ(file.substr(4, 32), std::string(ch.b.bytes.begin(), ch.b.bytes.end()));
  std::string body = file.substr(68);
  Hash check = hash::blake3(as_bytes(body));
  EXPECT_EQ(file.substr(36, 32), std::string(check.bytes.begin(), check.bytes.end()));
  EXPECT_TRUE(body.starts_with("vek state index 2\n"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // Hit: with the changes' objects gone, only the cache can answer. {a, b} has the heads {b}.
  drop_object(r, ch.a);
  drop_object(r, ch.b);
  for (const std::vector<Hash>& heads : {std::vector<Hash>{ch.b}, std::vector<Hash>{ch.a, ch.b}}) {
    auto hit = repo::load_state(r, heads, {.cache = repo::CacheUse::Refresh});
    ASSERT_TRUE(hit.has_value()) << hit.error().to_string();
    EXPECT_TRUE(hit->history_only());
    EXPECT_EQ(hit->changes.size(), 2u);
  }
  // Asking for a only: a is in the cached state, but its heads {a} are not the stored {b},
  // and that state is no part of a's: rebuilt, which fails for want of the removed objects.
  EXPECT_FALSE(repo::load_state(r, {ch.a}, {.cache = repo::CacheUse::Refresh}).has_value());
  EXPECT_EQ(read(path), file);  // failed rebuilds write nothing
  // The cached state lacks c, which lies above it: only c is read and added to the cached
  // state, so the removed objects are not needed, and the file is written for {c}.
  auto grown = repo::load_state(r, {ch.c}, {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(grown.has_value()) << grown.error().to_string();
  EXPECT_EQ(grown->changes.size(), 3u);
  EXPECT_EQ(grown->heads(), std::vector<Hash>{ch.c});
  EXPECT_EQ(read(path).substr(4, 32), std::string(ch.c.bytes.begin(), ch.c.bytes.end()));
}

// A change creating or editing one file at the root, so that the state has a file record.
Hash put_file_change(Repo& r, std::vector<Hash> deps, const NodeId& node, bool create, const std::string& text) {
  Change c = repo::new_working_copy_change(r.config, std::move(deps), text);
  c.kind = ChangeKind::Normal;
  if (create) c.tree_ops.push_back(TreeOp::create(node, NodeKind::File, {}, NodeId{}, "f.txt"));
  c.edits.push_back(Edit::insert(node, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(text))));
  auto h = r.store.put(ObjectKind::Change, c.encode());
  EXPECT_TRUE(h.has_value());
  return *h;
}

TEST_F(RepoLoadHeads, StateIndexGrownFromTheCacheEqualsTheRebuiltOne) {
  Repo r = init_repo();
  NodeId file;
  file.bytes = ids::random();
  NodeId other;
  other.bytes = ids::random();
  const Hash a = put_file_change(r, {}, file, true, "one\n");
  const Hash b = put_file_change(r, {a}, other, true, "two\n");
  const Hash c = put_file_change(r, {b}, file, false, "three\n");
  const Hash side = put_file_change(r, {a}, file, false, "side\n");
  ASSERT_TRUE(repo::load_state(r, {b}, {.cache = repo::CacheUse::Refresh}));

  // Grown by c, which edits one file and leaves the other as the cache stored it: the file
  // written is the one a load from scratch writes.
  auto grown = repo::load_state(r, {c}, {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(grown.has_value()) << grown.error().to_string();
  const std::string grown_file = read(r.state_index_path());
  std::filesystem::remove(r.state_index_path());
  auto scratch = repo::load_state(r, {c}, {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(scratch.has_value()) << scratch.error().to_string();
  EXPECT_EQ(read(r.state_index_path()), grown_file);
  EXPECT_EQ(grown->graph_key(file), scratch->graph_key(file));
  EXPECT_EQ(grown->graph_key(other), scratch->graph_key(other));

  // A sibling of the cached heads: the cache holds changes the wanted state lacks, so the
  // state is built anew and holds a and the sibling only.
  auto sibling = repo::load_state(r, {side}, {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(sibling.has_value()) << sibling.error().to_string();
  EXPECT_EQ(sibling->changes.size(), 2u);
  EXPECT_TRUE(sibling->contains_change(a));
  EXPECT_FALSE(sibling->contains_change(b));
  EXPECT_FALSE(sibling->contains_change(c));
  auto entries = sibling->tree_entries().second;
  EXPECT_TRUE(entries->contains("f.txt"));
  EXPECT_EQ(entries->size(), 1u);

  // Both lines of history together: grown from the sibling's cache by b and c.
  auto both = repo::load_state(r, {c, side}, {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(both.has_value()) << both.error().to_string();
  EXPECT_EQ(both->changes.size(), 4u);
  const std::string both_file = read(r.state_index_path());
  std::filesystem::remove(r.state_index_path());
  ASSERT_TRUE(repo::load_state(r, {c, side}, {.cache = repo::CacheUse::Refresh}));
  EXPECT_EQ(read(r.state_index_path()), both_file);
}

TEST_F(RepoLoadHeads, CorruptOrTruncatedCacheIsRebuiltAndRewritten) {
  Repo r = init_repo();
  Chain ch = chain(r);
  ASSERT_TRUE(repo::load_state(r, {ch.c}, {.cache = repo::CacheUse::Refresh}));
  const auto path = r.state_index_path();
  const std::string good = read(path);
  std::string flipped = good;
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  std::string wrong_count = good;
  wrong_count[3] = '\x7f';  // a huge head count in a short file
  for (const std::string& broken : {flipped, good.substr(0, 40), wrong_count, std::string()}) {
    write(path, broken);
    auto s = repo::load_state(r, {ch.c}, {.cache = repo::CacheUse::Refresh});
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->changes.size(), 3u);
    EXPECT_EQ(read(path), good);
  }
}

TEST_F(RepoLoadHeads, UnwritableIndexDirectoryDoesNotFailTheLoad) {
  Repo r = init_repo();
  Chain ch = chain(r);
  write(r.repo_dir / "index", "a file where the directory should be");
  auto s = repo::load_state(r, {ch.c}, {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->changes.size(), 3u);
}

TEST_F(RepoLoadHeads, StateIndexOfManyFilesReadsBackTheSame) {
  // Enough file records for the records to be decoded on the pool.
  Repo r = init_repo();
  Change c = repo::new_working_copy_change(r.config, {}, "many");
  c.kind = ChangeKind::Normal;
  std::vector<NodeId> nodes;
  for (int i = 0; i < 5000; ++i) {
    NodeId n;
    n.bytes = ids::random();
    nodes.push_back(n);
    c.tree_ops.push_back(TreeOp::create(n, NodeKind::File, {}, NodeId{}, "f" + std::to_string(i) + ".txt"));
    c.edits.push_back(Edit::insert(n, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(std::to_string(i) + "\n"))));
  }
  auto h = r.store.put(ObjectKind::Change, c.encode());
  ASSERT_TRUE(h.has_value());
  auto loaded = repo::load_state(r, {*h}, {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const std::string file = read(r.state_index_path());
  const std::string body = file.substr(68);
  auto owner = std::make_shared<const Bytes>(as_bytes(body).begin(), as_bytes(body).end());
  for (bool keep : {false, true}) {
    auto back = flat::read_index(ByteView(*owner), keep ? owner : nullptr);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    ASSERT_EQ(back->deferred->size(), 5000u);
    EXPECT_EQ(back->graph_key(nodes[4321]), loaded->graph_key(nodes[4321]));
    auto again = flat::write_index(*back);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::equal(again->begin(), again->end(), owner->begin(), owner->end()));
  }
  // A body cut inside the records is refused, whichever way the records are read.
  for (std::size_t cut : {body.size() - 1, body.size() - 40, body.size() / 2}) {
    auto r2 = flat::read_index(ByteView(*owner).first(cut));
    EXPECT_FALSE(r2.has_value()) << cut;
  }
}

TEST_F(RepoLoadHeads, LongHistoryWalksTakeRecordsFromTheCachedState) {
  Repo r = init_repo();
  std::vector<Hash> chain_of{put_change(r, {}, "0")};
  for (int i = 1; i < 100; ++i) chain_of.push_back(put_change(r, {chain_of.back()}, std::to_string(i)));
  auto read_from_store = history::walk_history(r, {chain_of.back()});
  ASSERT_TRUE(read_from_store.has_value()) << read_from_store.error().to_string();
  ASSERT_EQ(read_from_store->size(), 100u);

  // With the cache written for the 90th change, the walk reads the ten above it and then
  // takes the others from the cache: removing one of those from the store shows that.
  ASSERT_TRUE(repo::load_state(r, {chain_of[89]}, {.cache = repo::CacheUse::Refresh}));
  drop_object(r, chain_of[10]);
  auto walked = history::walk_history(r, {chain_of.back()});
  ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
  ASSERT_EQ(walked->size(), read_from_store->size());
  for (std::size_t i = 0; i < walked->size(); ++i) {
    const auto& [h, c] = (*walked)[i];
    const auto& [h0, c0] = (*read_from_store)[i];
    EXPECT_EQ(h, h0);
    EXPECT_EQ(HistoryEntry::of(h, c).message, HistoryEntry::of(h0, c0).message);
    EXPECT_EQ(c.change_id, c0.change_id);
    EXPECT_EQ(c.deps, c0.deps);
    EXPECT_EQ(c.hlc, c0.hlc);
    EXPECT_EQ(c.kind, c0.kind);
    EXPECT_EQ(c.author, c0.author);
  }
  // A cache that fails its check is not used: the walk reads the store again, and says so.
  std::string file = read(r.state_index_path());
  file.back() = static_cast<char>(file.back() ^ 1);
  write(r.state_index_path(), file);
  EXPECT_FALSE(history::walk_history(r, {chain_of.back()}).has_value());
}

TEST_F(RepoLoadHeads, CachedStateServesItsHeadsAndLaterOnes) {
  Repo r = init_repo();
  Chain ch = chain(r);
  Hash side = put_change(r, {ch.a}, "side");
  auto none = repo::cached_state(r, std::vector<Hash>{ch.b});
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(*none);  // no file yet
  ASSERT_TRUE(repo::load_state(r, {ch.b}, {.cache = repo::CacheUse::Refresh}));
  auto exact = repo::cached_state(r, std::vector<Hash>{ch.b});
  ASSERT_TRUE(exact.has_value() && *exact);
  EXPECT_TRUE((*exact)->exact);
  EXPECT_EQ((*exact)->state.changes.size(), 2u);
  auto later = repo::cached_state(r, std::vector<Hash>{ch.c});
  ASSERT_TRUE(later.has_value() && *later);
  EXPECT_FALSE((*later)->exact);
  EXPECT_EQ((*later)->state.heads(), std::vector<Hash>{ch.c});
  for (const Hash& h : {ch.a, side}) {  // an earlier state, and one beside it
    auto other = repo::cached_state(r, std::vector<Hash>{h});
    ASSERT_TRUE(other.has_value()) << other.error().to_string();
    EXPECT_FALSE(*other);
  }
}

// A file written for other heads than the one there keeps that one as the previous file, byte
// for byte; one written for the same heads replaces it and leaves the previous file as it was.
TEST_F(RepoLoadHeads, EachWriteForOtherHeadsKeepsTheFileItReplacesAsThePrevious) {
  Repo r = init_repo();
  Chain ch = chain(r);
  const auto previous = repo::previous_state_path(r);
  const auto tmp = std::filesystem::path(r.state_index_path().string() + ".tmp");
  auto load = [&](const Hash& h) {
    auto s = repo::load_state(r, {h}, {.cache = repo::CacheUse::Refresh});
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? std::move(*s) : State{};
  };
  (void)load(ch.a);
  EXPECT_FALSE(std::filesystem::exists(previous));
  const std::string of_a = read(r.state_index_path());
  const State b = load(ch.b);
  const std::string of_b = read(r.state_index_path());
  EXPECT_EQ(read(previous), of_a);
  repo::write_state_cache(r, b, std::vector<Hash>{ch.b});
  EXPECT_EQ(read(r.state_index_path()), of_b);
  EXPECT_EQ(read(previous), of_a);
  (void)load(ch.c);
  EXPECT_EQ(read(previous), of_b);
  EXPECT_NE(read(r.state_index_path()), of_b);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  // Back to b: the previous file serves it, as a checkout and back reads it.
  auto back = repo::cached_state(r, std::vector<Hash>{ch.b});
  ASSERT_TRUE(back.has_value() && *back);
  EXPECT_EQ((*back)->state.heads(), std::vector<Hash>{ch.b});
}

TEST_F(RepoLoadHeads, EmptyHeadsGiveAnEmptyState) {
  Repo r = init_repo();
  auto s = repo::load_state(r, {}, {.cache = repo::CacheUse::Refresh});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_TRUE(s->changes.empty());
  EXPECT_EQ(read(r.state_index_path()).substr(0, 4), std::string(4, '\0'));
  EXPECT_TRUE(repo::load_state(r, {}, {.cache = repo::CacheUse::Refresh})->changes.empty());
}

}  // namespace
}  // namespace vek::testing

namespace vek::testing {
namespace {

// The heads a load hands over from the cached state file are those the state itself gives, on
// a history with a merge: a <- b, a <- c, {b, c} <- m; and none are handed where the file does
// not serve the request exactly.
TEST_F(RepoLoadHeads, HandedHeadsAreTheStatesOwn) {
  Repo r = init_repo();
  const Hash a = put_change(r, {}, "a");
  const Hash b = put_change(r, {a}, "b");
  const Hash c = put_change(r, {a}, "c");
  const Hash m = put_change(r, {b, c}, "m");
  const Hash above = put_change(r, {m}, "above");
  struct Case {
    std::string name;
    std::vector<Hash> cached_for, asked;
    bool handed;
  };
  const std::vector<Case> cases = {
      {"the heads alone", {m}, {m}, true},
      {"with an ancestor", {m}, {a, m}, true},
      {"with both sides of the merge", {m}, {m, c, b}, true},
      {"everything, twice", {m}, {a, b, c, m, m, a}, true},
      {"two heads with one below", {b, c}, {c, a, b}, true},
      {"below the file's heads", {m}, {b}, false},
      {"one of two heads", {b, c}, {b}, false},
      {"a change above the file", {m}, {above, m}, false},
  };
  for (const Case& k : cases) {
    std::filesystem::remove(r.state_index_path());
    std::filesystem::remove(repo::previous_state_path(r));
    ASSERT_TRUE(repo::load_state(r, k.cached_for, {.cache = repo::CacheUse::Refresh})) << k.name;
    std::vector<Hash> handed{above};  // cleared by every load
    auto s = repo::load_state(r, k.asked, {.cache = repo::CacheUse::Refresh, .heads_of = &handed});
    ASSERT_TRUE(s.has_value()) << k.name << ": " << s.error().to_string();
    EXPECT_EQ(!handed.empty(), k.handed) << k.name;
    if (!handed.empty()) {
      EXPECT_EQ(handed, s->heads_of(k.asked)) << k.name;
    }
    // The state is the one a load from the changes gives.
    auto scratch = repo::load_state(r, k.asked);
    ASSERT_TRUE(scratch.has_value()) << k.name;
    EXPECT_EQ(s->changes.size(), scratch->changes.size()) << k.name;
    for (const auto& [h, meta] : scratch->changes) EXPECT_TRUE(s->contains_change(h)) << k.name;
  }

  // A file whose head list is not in the writer's order, its check made to fit, is judged the
  // long way: the request's heads {b, c} are not that list, so nothing is handed, and the state
  // is still b and c's own.
  ASSERT_TRUE(repo::load_state(r, {b, c}, {.cache = repo::CacheUse::Refresh}));
  std::filesystem::remove(repo::previous_state_path(r));
  std::string file = read(r.state_index_path());
  ASSERT_EQ(file.substr(0, 4), std::string("\2\0\0\0", 4));
  const std::string first = file.substr(4, 32), second = file.substr(36, 32);
  file.replace(4, 64, second + first);
  write(r.state_index_path(), file);
  auto check = repo::read_cached_file(r);
  ASSERT_TRUE(check.has_value());
  ASSERT_NE(check->heads, hash::sorted_unique(check->heads));  // the forged order was read back
  std::vector<Hash> handed;
  auto s = repo::load_state(r, {a, b, c}, {.cache = repo::CacheUse::Refresh, .heads_of = &handed});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(s->changes.size(), 3u);
  EXPECT_EQ(s->heads_of(std::vector<Hash>{a, b, c}), hash::sorted_unique(std::vector<Hash>{b, c}));
}

}  // namespace
}  // namespace vek::testing
