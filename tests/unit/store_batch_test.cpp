#include <fstream>

#include "core/util/random.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::numbered;
using testing::StoreFixture;
using Op = fs::FaultyFs::Op;

struct BatchStore : StoreFixture {
  // A fresh, empty store in a new objects directory, for loops over cases.
  void TempDir_reset() {
    ffs.clear();
    objects = tmp.path() / ("objects-" + std::to_string(++round));
    reopen();
  }
  std::size_t count_tmp() { return testing::count_files(objects, "tmp-", ""); }
  int round = 0;
};

std::vector<Hash> put_n(Store& s, std::size_t n, std::size_t from = 0) {
  std::vector<Hash> ids;
  for (std::size_t i = from; i < from + n; ++i) {
    auto r = s.put(ObjectKind::Chunk, numbered(i));
    EXPECT_TRUE(r) << r.error().to_string();
    if (r) ids.push_back(*r);
  }
  return ids;
}

TEST_F(BatchStore, UpTo256ObjectsEndAsLooseFiles) {
  auto g = store->begin_batch();
  auto ids = put_n(*store, 256);
  EXPECT_EQ(loose_count(), 0u);  // held in memory until the scope ends
  EXPECT_EQ(store->batch()->pending.size(), 256u);
  ASSERT_TRUE(g.finish());
  EXPECT_EQ(loose_count(), 256u);
  EXPECT_EQ(pack_files(), 0u);
  EXPECT_EQ(store->batch(), nullptr);
  EXPECT_EQ(store->batch_depth(), 0u);
}

TEST_F(BatchStore, The257thObjectSpillsEverythingIntoOnePack) {
  auto g = store->begin_batch();
  auto ids = put_n(*store, 257);
  EXPECT_TRUE(store->batch()->pending.empty());
  EXPECT_TRUE(store->batch()->pack.has_value());
  // Readable before the commit, from the unfinished pack.
  auto r = store->read_object(ids[3]);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->body, numbered(3));
  EXPECT_FALSE(store->all_ids()->size());
  ASSERT_TRUE(g.finish());
  EXPECT_EQ(loose_count(), 0u);
  ASSERT_EQ(store->pack_count(), 1u);
  const Pack& pack = *store->packs()[0];
  ASSERT_EQ(pack.entries.size(), 257u);
  // Records in put order in the file, entries in hash order in the index.
  std::vector<std::pair<std::uint64_t, Hash>> by_offset;
  for (const auto& e : pack.entries) by_offset.push_back({e.offset, e.hash});
  std::sort(by_offset.begin(), by_offset.end());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(by_offset[i].second, ids[i]);
  EXPECT_TRUE(std::is_sorted(pack.entries.begin(), pack.entries.end(),
                             [](const PackEntry& a, const PackEntry& b) { return a.hash < b.hash; }));
  for (const auto& id : ids) EXPECT_TRUE(store->read_object(id));
}

TEST_F(BatchStore, SameObjectTwiceIsHeldOnceAndReadableWhilePending) {
  auto g = store->begin_batch();
  Hash a = put("twice");
  EXPECT_EQ(put("twice"), a);
  EXPECT_EQ(store->batch()->pending.size(), 1u);
  EXPECT_TRUE(store->contains(a));
  EXPECT_TRUE(store->all_ids()->empty());
  EXPECT_EQ(store->read_object(a)->body, to_bytes("twice"));
  ASSERT_TRUE(g.finish());
  EXPECT_EQ(loose_count(), 1u);
}

TEST_F(BatchStore, ByteLimitIsEightMebibytesInclusive) {
  {
    auto g = store->begin_batch();
    ASSERT_TRUE(store->put(ObjectKind::Chunk, Bytes(kBatchMaxBytes, 1)));
    EXPECT_FALSE(store->batch()->pack.has_value());
    ASSERT_TRUE(store->put(ObjectKind::Chunk, Bytes(1, 2)));  // 8 MiB + 1 in total
    EXPECT_TRUE(store->batch()->pack.has_value());
    ASSERT_TRUE(g.finish());
  }
  EXPECT_EQ(store->pack_count(), 1u);
  EXPECT_EQ(store->packs()[0]->entries.size(), 2u);
  {
    auto g = store->begin_batch();
    ASSERT_TRUE(store->put(ObjectKind::Chunk, Bytes(kBatchMaxBytes + 1, 3)));
    EXPECT_TRUE(store->batch()->pack.has_value());
    EXPECT_TRUE(store->batch()->pending.empty());
    ASSERT_TRUE(g.finish());
  }
  EXPECT_EQ(store->pack_count(), 2u);
  EXPECT_EQ(loose_count(), 0u);
}

// A writer of many megabytes starts the pack once more than it asks is held: at or below that,
// and outside a batch, nothing changes; above it, every held object moves to the pack, stays
// readable, and the pack ends as a spill at the limit would.
TEST_F(BatchStore, SpillHeldOverStartsThePackPastTheAskedBytes) {
  ASSERT_TRUE(store->spill_held_over(0));  // no batch: nothing to do
  auto g = store->begin_batch();
  auto ids = put_n(*store, 10);
  std::uint64_t held = store->batch()->pending_bytes;
  ASSERT_TRUE(store->spill_held_over(held));
  EXPECT_FALSE(store->batch()->pack.has_value());
  EXPECT_EQ(store->batch()->pending.size(), 10u);
  ASSERT_TRUE(store->spill_held_over(held - 1));
  EXPECT_TRUE(store->batch()->pack.has_value());
  EXPECT_TRUE(store->batch()->pending.empty());
  auto later = put_n(*store, 5, 10);  // straight into the pack
  EXPECT_TRUE(store->batch()->pending.empty());
  ASSERT_TRUE(store->spill_held_over(0));  // the pack is started already
  for (std::size_t i = 0; i < 15; ++i) {
    auto r = store->read_object(i < 10 ? ids[i] : later[i - 10]);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->body, numbered(i));
  }
  EXPECT_EQ(loose_count(), 0u);
  ASSERT_TRUE(g.finish());
  EXPECT_EQ(loose_count(), 0u);
  ASSERT_EQ(store->pack_count(), 1u);
  EXPECT_EQ(store->packs()[0]->entries.size(), 15u);
}

TEST_F(BatchStore, OnlyTheOutermostScopeWrites) {
  auto outer = store->begin_batch();
  {
    auto inner = store->begin_batch();
    EXPECT_EQ(store->batch_depth(), 2u);
    put_n(*store, 300);
    ASSERT_TRUE(inner.finish());
  }
  EXPECT_EQ(store->batch_depth(), 1u);
  EXPECT_EQ(pack_files(), 0u);
  ASSERT_TRUE(outer.finish());
  EXPECT_EQ(pack_files(), 1u);
  EXPECT_EQ(store->packs()[0]->entries.size(), 300u);
}

TEST_F(BatchStore, DroppingTheOutermostGuardCommits) {
  std::vector<Hash> ids;
  {
    auto g = store->begin_batch();
    ids = put_n(*store, 5);
  }
  EXPECT_EQ(loose_count(), 5u);
  EXPECT_EQ(store->batch_depth(), 0u);
}

TEST_F(BatchStore, RestartWritesAndKeepsTheDepth) {
  auto g = store->begin_batch();
  auto ids = put_n(*store, 10);
  ASSERT_TRUE(store->restart_batch());
  EXPECT_EQ(loose_count(), 10u);
  ASSERT_NE(store->batch(), nullptr);
  EXPECT_TRUE(store->batch()->pending.empty());
  EXPECT_EQ(store->batch_depth(), 1u);
  ASSERT_TRUE(g.finish());
}

// Past the batch limit, with the ids hashed here or given.
TEST_F(BatchStore, PutBatchedLargeGoesToThePackOnce) {
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given);
    TempDir_reset();
    auto g = store->begin_batch();
    Hash loose_before = put("already loose");
    std::vector<std::pair<ObjectKind, Bytes>> objs = {{ObjectKind::Chunk, Bytes(kBatchMaxBytes / 2, 7)},
                                                      {ObjectKind::Chunk, Bytes(kBatchMaxBytes / 2, 7)},
                                                      {ObjectKind::Chunk, to_bytes("already loose")}};
    std::vector<std::pair<ObjectKind, ByteView>> views;
    std::vector<Hash> named;
    for (const auto& [kind, body] : objs) {
      views.emplace_back(kind, body);
      if (given) named.push_back(hash::object_id(kind, body));
    }
    auto ids = store->put_batched(views, named);
    ASSERT_TRUE(ids) << ids.error().to_string();
    ASSERT_EQ(ids->size(), 3u);
    EXPECT_EQ((*ids)[0], (*ids)[1]);
    EXPECT_EQ((*ids)[0], hash::object_id(ObjectKind::Chunk, objs[0].second));
    EXPECT_EQ((*ids)[2], loose_before);
    ASSERT_TRUE(g.finish());
    ASSERT_EQ(store->pack_count(), 1u);
    // The pending object went into the pack with the one new record; nothing is loose twice.
    EXPECT_EQ(store->packs()[0]->entries.size(), 2u);
    EXPECT_EQ(store->read_object((*ids)[0])->body, objs[0].second);
  }
}

// Thousands of objects held pending, moved into the pack and put straight into it: each is found
// where it lies (read back with its own body) and never stored twice, and an object never put
// is not taken for one of them.
TEST_F(BatchStore, ManyObjectsAreFoundWhereverTheBatchHoldsThem) {
  auto g = store->begin_batch();
  auto pending = put_n(*store, 200);
  EXPECT_EQ(store->batch()->pending.size(), 200u);
  std::vector<std::pair<ObjectKind, Bytes>> objs;
  for (std::size_t i = 200; i < 3200; ++i) objs.emplace_back(ObjectKind::Chunk, numbered(i));
  objs.emplace_back(ObjectKind::Chunk, numbered(7));  // one the batch holds pending
  auto batched = store->put_batched(objs);
  ASSERT_TRUE(batched) << batched.error().to_string();
  EXPECT_TRUE(store->batch()->pending.empty());
  auto direct = put_n(*store, 800, 3200);
  std::vector<Hash> all = pending;
  all.insert(all.end(), batched->begin(), batched->end() - 1);
  all.insert(all.end(), direct.begin(), direct.end());
  ASSERT_EQ(all.size(), 4000u);
  EXPECT_EQ(batched->back(), pending[7]);
  // Put again, from every place they lie: nothing new.
  for (std::size_t i = 0; i < all.size(); i += 97) EXPECT_EQ(*store->put(ObjectKind::Chunk, numbered(i)), all[i]);
  EXPECT_EQ(*store->put_batched(objs), *batched);
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(store->contains(all[i])) << i;
    auto r = store->read_object(all[i]);
    ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    EXPECT_EQ(r->body, numbered(i)) << i;
  }
  const Hash never = hash::object_id(ObjectKind::Chunk, numbered(4000));
  EXPECT_FALSE(store->contains(never));
  EXPECT_FALSE(store->read_object(never));
  ASSERT_TRUE(g.finish());
  ASSERT_EQ(store->pack_count(), 1u);
  EXPECT_EQ(store->packs()[0]->entries.size(), 4000u);
  EXPECT_EQ(loose_count(), 0u);
  for (std::size_t i = 0; i < all.size(); i += 13) EXPECT_EQ(store->read_object(all[i])->body, numbered(i));
}

TEST_F(BatchStore, PutBatchedSmallUsesOrdinaryPuts) {
  std::vector<std::pair<ObjectKind, Bytes>> objs = {{ObjectKind::Chunk, to_bytes("x")}, {ObjectKind::Blob, to_bytes("y")}};
  auto ids = store->put_batched(objs);  // no batch open: loose at once
  ASSERT_TRUE(ids);
  EXPECT_EQ(loose_count(), 2u);
  auto g = store->begin_batch();
  ASSERT_TRUE(store->put_batched({{ObjectKind::Chunk, to_bytes("z")}}));
  EXPECT_EQ(store->batch()->pending.size(), 1u);
  ASSERT_TRUE(g.finish());
  EXPECT_EQ(loose_count(), 3u);
}

// The bytes of every pack in `dir`, in name order.
std::vector<Bytes> pack_bytes(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".pack") names.push_back(e.path());
  std::sort(names.begin(), names.end());
  std::vector<Bytes> out;
  for (const auto& n : names) {
    std::ifstream in(n, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Below the batch limit but large enough to be hashed on the pool, put_batched stores what
// one put after another would: the same ids, duplicates once, a held object not again, and
// when the puts take the batch past its limits (or it is already spilled), the same pack.
// So does put_batched given the ids hashed beforehand.
TEST_F(BatchStore, PutBatchedMidSizeMatchesOrdinaryPuts) {
  enum class How { OneByOne, Batched, BatchedWithIds };
  struct Case {
    bool in_batch;
    std::size_t before;  // objects put into the batch first
    std::size_t body = 8192;
  };
  // The last case's bodies are compressed and appended a group at a time, in several groups.
  for (const Case c : {Case{false, 0}, Case{true, 0}, Case{true, 230}, Case{true, 300}, Case{true, 300, 65536}}) {
    auto run = [&](How how) {
      TempDir_reset();
      Hash held = put("already loose");
      std::vector<std::pair<ObjectKind, Bytes>> objs;
      for (std::size_t i = 0; i < 40; ++i) {
        Bytes body(c.body, static_cast<std::uint8_t>(i));
        body[i] = 1;  // compressible, and a different frame for each
        objs.emplace_back(ObjectKind::Chunk, std::move(body));
      }
      objs.emplace_back(ObjectKind::Blob, objs[3].second);   // same bytes, another kind
      objs.emplace_back(ObjectKind::Chunk, objs[5].second);  // a duplicate
      objs.emplace_back(ObjectKind::Chunk, to_bytes("already loose"));
      std::optional<BatchGuard> g;
      if (c.in_batch) g.emplace(store->begin_batch());
      put_n(*store, c.before, 1000);
      std::vector<Hash> ids;
      if (how != How::OneByOne) {
        std::vector<std::pair<ObjectKind, ByteView>> views;
        std::vector<Hash> given;
        for (const auto& [kind, body] : objs) {
          views.emplace_back(kind, body);
          given.push_back(hash::object_id(kind, body));
        }
        auto r = how == How::Batched ? store->put_batched(views) : store->put_batched(views, given);
        EXPECT_TRUE(r) << r.error().to_string();
        if (r) ids = *r;
      } else {
        for (const auto& [kind, body] : objs) {
          auto r = store->put(kind, body);
          EXPECT_TRUE(r) << r.error().to_string();
          if (r) ids.push_back(*r);
        }
      }
      EXPECT_EQ(ids.back(), held);
      const std::size_t pending = c.in_batch ? store->batch()->pending.size() : 0;
      if (g) {
        EXPECT_TRUE(g->finish());
      }
      for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(store->read_object(ids[i])->body, objs[i].second);
      return std::tuple{ids, pending, loose_count(), pack_bytes(objects)};
    };
    auto batched = run(How::Batched);
    auto one_by_one = run(How::OneByOne);
    EXPECT_EQ(batched, one_by_one) << c.in_batch << " " << c.before;
    EXPECT_EQ(run(How::BatchedWithIds), one_by_one) << c.in_batch << " " << c.before;
    // Past the limit, everything went into one pack.
    EXPECT_EQ(std::get<3>(batched).size(), c.before > 0 ? 1u : 0u) << c.before;
  }
}

// A spill that fails keeps every pending object: the batch still writes them all later.
TEST_F(BatchStore, FailedSpillLosesNothing) {
  for (Op op : {Op::Create, Op::Write}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir_reset();
    auto g = store->begin_batch();
    auto ids = put_n(*store, 256);
    ffs.inject({op, "tmp-", 0, 1});
    auto r = store->put(ObjectKind::Chunk, numbered(256));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Io);
    Hash failed_id = hash::object_id(ObjectKind::Chunk, numbered(256));
    EXPECT_FALSE(store->contains(failed_id));
    EXPECT_EQ(store->batch()->pending.size(), 256u);
    EXPECT_EQ(count_tmp(), 0u);
    // The same put again really stores it now.
    ASSERT_TRUE(store->put(ObjectKind::Chunk, numbered(256)));
    ASSERT_TRUE(g.finish());
    ids.push_back(failed_id);
    for (const auto& id : ids) EXPECT_TRUE(store->read_object(id)) << id.to_hex();
  }
}

// A write into an already spilled pack poisons it: every later put and the end of the scope
// report the failure, and after the scope the objects are really written.
TEST_F(BatchStore, FailedPackWriteIsReportedToEveryCaller) {
  auto g = store->begin_batch();
  ASSERT_TRUE(store->put(ObjectKind::Chunk, Bytes(kBatchMaxBytes + 1, 9)));  // spilled
  ffs.inject({Op::Write, "tmp-", 0, 1});
  Bytes big(9000);  // incompressible and larger than the write buffer: goes straight to the file
  random::fill(big);
  auto r = store->put(ObjectKind::Chunk, big);
  ASSERT_FALSE(r);
  auto again = store->put(ObjectKind::Chunk, Bytes(kBatchMaxBytes + 1, 9));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), r.error().to_string());
  EXPECT_FALSE(store->contains(hash::object_id(ObjectKind::Chunk, Bytes(kBatchMaxBytes + 1, 9))));
  auto fin = g.finish();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(store->pack_count(), 0u);
  EXPECT_EQ(count_tmp(), 0u);
  ASSERT_TRUE(store->put(ObjectKind::Chunk, big));
  EXPECT_TRUE(store->read_object(hash::object_id(ObjectKind::Chunk, big)));
}

TEST_F(BatchStore, FailedCommitIsReportedAndNothingPretendsToBeStored) {
  for (Op op : {Op::Sync, Op::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir_reset();
    auto g = store->begin_batch();
    auto ids = put_n(*store, 300);
    ffs.inject({op, "pack-", 0, 1});
    ffs.inject({op, ".pack", 0, 1});
    auto fin = g.finish();
    ASSERT_FALSE(fin);
    ffs.clear();
    EXPECT_EQ(store->pack_count(), 0u);
    for (const auto& id : ids) EXPECT_FALSE(store->contains(id));
    put_n(*store, 300);
    for (const auto& id : ids) EXPECT_TRUE(store->read_object(id));
  }
}

TEST_F(BatchStore, FailedPutBatchedAppendPoisonsTheBatch) {
  auto g = store->begin_batch();
  ffs.inject({Op::Write, "tmp-", 0, 1});
  Bytes noise(kBatchMaxBytes);
  random::fill(noise);
  std::vector<std::pair<ObjectKind, Bytes>> objs = {{ObjectKind::Chunk, noise}, {ObjectKind::Chunk, Bytes(10, 2)}};
  auto r = store->put_batched(objs);
  ASSERT_FALSE(r);
  EXPECT_FALSE(g.finish());
  auto ok = store->put_batched(objs);
  ASSERT_TRUE(ok);
  for (const auto& id : *ok) EXPECT_TRUE(store->read_object(id));
}

// An object put loose inside a batch is a loose file at once, readable under the id `put`
// gives it, and never a second copy of one the batch or a pack holds already.
TEST_F(BatchStore, PutLooseWritesAFileInsideABatchUnlessHeld) {
  enum class Held { Nothing, Pending, Packed, NoBatch };
  struct Case {
    const char* name;
    Held held;
    std::size_t loose_after_put;  // loose files once put_loose returns, the batch still open
  };
  const Case cases[] = {
      {"new object inside a batch", Held::Nothing, 1},
      {"already pending in the batch", Held::Pending, 0},
      {"already in a pack", Held::Packed, 0},
      {"no batch open", Held::NoBatch, 1},
  };
  const Bytes body = numbered(7);
  const Hash want = hash::object_id(ObjectKind::Change, body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_reset();
    if (c.held == Held::Packed) {
      auto g = store->begin_batch();
      put_n(*store, 300);
      ASSERT_TRUE(store->put(ObjectKind::Change, body));
      ASSERT_TRUE(g.finish());
      ASSERT_EQ(store->pack_count(), 1u);
    }
    std::optional<BatchGuard> g;
    if (c.held != Held::NoBatch) g.emplace(store->begin_batch());
    if (c.held == Held::Pending) {
      ASSERT_TRUE(store->put(ObjectKind::Change, body));
    }
    auto id = store->put_loose(ObjectKind::Change, body);
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(*id, want);
    EXPECT_EQ(loose_count(), c.loose_after_put);
    if (c.held == Held::Nothing) {
      EXPECT_TRUE(store->batch()->pending.empty());
    }
    auto read = store->read_object(want);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->kind, ObjectKind::Change);
    EXPECT_EQ(read->body, body);
    if (g) {
      ASSERT_TRUE(g->finish());
    }
    reopen();
    auto again = store->read_object(want);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->body, body);
  }
}

}  // namespace
}  // namespace vek
