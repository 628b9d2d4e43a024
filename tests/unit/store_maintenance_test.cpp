#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "core/store/compress.hpp"
#include "core/store/pack_format.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::numbered;
using testing::StoreFixture;

struct Maintenance : StoreFixture {
  std::vector<Hash> put_range(std::size_t from, std::size_t n) {
    std::vector<Hash> ids;
    for (std::size_t i = from; i < from + n; ++i) ids.push_back(*store->put(ObjectKind::Chunk, numbered(i)));
    return ids;
  }
  // `n` packs of one object each.
  void make_packs(std::size_t n, std::size_t from = 1000000) {
    for (std::size_t i = 0; i < n; ++i) {
      put_range(from + i, 1);
      ASSERT_TRUE(store->pack_loose_objects());
    }
  }
  static void set_mtime(const std::filesystem::path& p, std::int64_t secs_from_now) {
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec += secs_from_now;
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  std::size_t fanout_dirs() { return testing::names_in(objects / "loose").size(); }
};

TEST_F(Maintenance, LooseObjectsArePackedOnlyAboveTheLimit) {
  auto ids = put_range(0, kLooseLimit);
  ASSERT_TRUE(store::maintain_after_commit(*store));
  EXPECT_EQ(store->pack_count(), 0u);
  EXPECT_EQ(loose_count(), 4096u);
  ids.push_back(put_range(kLooseLimit, 1)[0]);
  ASSERT_TRUE(store::maintain_after_commit(*store));
  EXPECT_EQ(store->pack_count(), 1u);
  EXPECT_EQ(loose_count(), 0u);
  EXPECT_EQ(fanout_dirs(), 0u);
  EXPECT_EQ(store->packs()[0]->entries.size(), 4097u);
  auto all = store->read_many(ids);
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(all[i]) << i;
}

TEST_F(Maintenance, SeventeenPacksAreMergedIntoOne) {
  make_packs(15);
  put_range(0, kLooseLimit + 1);
  ASSERT_TRUE(store::maintain_after_commit(*store));
  EXPECT_EQ(store->pack_count(), 16u);  // 15 old ones and the loose pack: not merged yet
  ASSERT_TRUE(store->merge_packs().has_value());
  EXPECT_EQ(*store->merge_packs(), 0u);

  make_packs(1, 2000000);
  EXPECT_EQ(store->pack_count(), 17u);
  auto ids = store->all_ids();
  auto merged = store->merge_packs();
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, 17u);
  ASSERT_EQ(store->pack_count(), 1u);
  EXPECT_EQ(store->packs()[0]->entries.size(), ids->size());
  EXPECT_EQ(testing::count_files(objects, "pack-", ""), 2u);
  for (const auto& r : store->read_many(*ids)) ASSERT_TRUE(r);
}

TEST_F(Maintenance, MaintenanceFailureCarriesTheStoreText) {
  put_range(0, kLooseLimit + 1);
  ffs.inject({fs::FaultyFs::Op::Rename, ".pack"});
  auto r = store::maintain_after_commit(*store);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("io: rename ")) << r.error().to_string();
  ffs.clear();
  EXPECT_EQ(loose_count(), kLooseLimit + 1);  // nothing went before its replacement was in place
  EXPECT_EQ(store->pack_count(), 0u);
}

TEST_F(Maintenance, RepackRules) {
  auto none = store->repack(9);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, PackStats{});
  EXPECT_EQ(store->pack_count(), 0u);

  put_range(0, 3);
  ASSERT_TRUE(store->pack_loose_objects());
  auto old_name = store->packs()[0]->pack_path;
  auto same = store->repack(store::kPackLevel);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->first, PackStats{});
  EXPECT_EQ(same->second, 0u);
  EXPECT_EQ(store->packs()[0]->pack_path, old_name);

  put_range(10, 2);
  auto nine = store->repack(store::kRepackLevel);
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->first.objects, 5u);
  EXPECT_EQ(nine->second, 1u);
  EXPECT_EQ(store->pack_count(), 1u);
  EXPECT_NE(store->packs()[0]->pack_path, old_name);
  EXPECT_EQ(loose_count(), 0u);
}

TEST_F(Maintenance, PruneWithZeroGraceDeletesEverythingUnreachable) {
  auto packed = put_range(0, 4);
  ASSERT_TRUE(store->pack_loose_objects());
  auto loose = put_range(100, 3);
  ASSERT_TRUE(store->add_to_index("seals", loose[0], packed[0]));
  ASSERT_TRUE(store->add_to_index("receipts", packed[1], packed[0]));
  std::unordered_set<Hash> reachable = {packed[0], loose[2]};
  auto r = store->prune(reachable, {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->pruned, 5u);
  EXPECT_EQ(r->deferred, 0u);
  EXPECT_EQ(*store->all_ids(), hash::sorted_unique({packed[0], loose[2]}));
  EXPECT_FALSE(std::filesystem::exists(store->index_path("seals", loose[0])));
  EXPECT_FALSE(std::filesystem::exists(store->index_path("receipts", packed[1])));

  auto all = store->prune({}, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->pruned, 2u);
  EXPECT_TRUE(store->all_ids()->empty());
  EXPECT_EQ(store->pack_count(), 0u);
}

TEST_F(Maintenance, PruneByAge) {
  const GracePeriod two_weeks{14 * 86400, 0};
  const std::int64_t month = 30 * 86400;
  auto young_loose = put_range(0, 1)[0];
  auto future_loose = put_range(1, 1)[0];
  auto old_loose = put_range(2, 1)[0];
  set_mtime(store->loose_path(future_loose), 3600);
  set_mtime(store->loose_path(old_loose), -15 * 86400);
  const auto loose_size = std::filesystem::file_size(store->loose_path(old_loose));

  // Packs of chosen objects and ages.
  auto pack_of = [&](std::size_t from, std::size_t n, std::int64_t age) {
    auto ids = put_range(from, n);
    std::vector<std::filesystem::path> paths;
    for (const auto& id : ids) paths.push_back(store->loose_path(id));
    EXPECT_TRUE(store->write_pack(ids, paths, {}, store::kPackLevel));
    const Pack& pack = *store->packs()[store->find_packed(ids[0])->first];
    set_mtime(pack.pack_path, age);
    return std::pair{ids, pack.pack_path};
  };
  auto [young, young_path] = pack_of(10, 2, -60);
  auto [reach, reach_path] = pack_of(20, 2, -month);
  auto [dead, dead_path] = pack_of(30, 2, -month);
  auto [mixed1, m1_path] = pack_of(40, 2, -month);
  auto [mixed2, m2_path] = pack_of(50, 2, -month);
  std::uint64_t dropped_bytes = 0;
  for (const auto& id : {dead[0], dead[1], mixed1[1], mixed2[1]}) dropped_bytes += store->find_packed(id)->second.stored_len;
  std::unordered_set<Hash> reachable = {reach[0], reach[1], mixed1[0], mixed2[0]};
  ASSERT_TRUE(store->add_to_index("seals", dead[0], reach[0]));
  ASSERT_TRUE(store->add_to_index("seals", young[0], reach[0]));

  auto r = store->prune(reachable, two_weeks);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->deferred, 2u + 2u);  // two young loose objects, the young pack's two
  EXPECT_EQ(r->pruned, 1u + 2u + 2u);
  EXPECT_EQ(r->bytes, loose_size + dropped_bytes);
  EXPECT_EQ(*store->all_ids(), hash::sorted_unique({young_loose, future_loose, young[0], young[1], reach[0], reach[1],
                                                    mixed1[0], mixed2[0]}));
  EXPECT_EQ(store->pack_count(), 3u);
  EXPECT_TRUE(std::filesystem::exists(young_path));
  EXPECT_TRUE(std::filesystem::exists(reach_path));  // only reachable objects: never rewritten
  for (const auto& p : {dead_path, m1_path, m2_path}) EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_FALSE(std::filesystem::exists(store->index_path("seals", dead[0])));
  EXPECT_TRUE(std::filesystem::exists(store->index_path("seals", young[0])));
  auto left = store->all_ids();
  for (const auto& id : *left) EXPECT_TRUE(store->read_object(id));
}

// A command that finds an old, unreachable object already held and records a new reference
// to it (a put that stores nothing, or the scan's reuse of a held blob) while a gc is running
// must leave it held: the gc took its reachable set before the new reference existed.
TEST_F(Maintenance, ReusingAnOldUnreachableObjectDuringGcKeepsIt) {
  enum class Where { Loose, Packed };
  enum class How { Put, PutBatched, Reuse };
  const GracePeriod two_weeks{14 * 86400, 0};
  for (Where where : {Where::Loose, Where::Packed}) {
    for (How how : {How::Put, How::PutBatched, How::Reuse}) {
      SCOPED_TRACE(::testing::Message() << "packed " << (where == Where::Packed) << " how " << static_cast<int>(how));
      ASSERT_TRUE(store->prune({}, {}));  // start empty
      const std::size_t n = 7000 + 10 * static_cast<std::size_t>(how) + (where == Where::Packed ? 1 : 0);
      const Hash id = put_range(n, 1)[0];
      const Hash other = put_range(n + 5, 1)[0];  // old garbage next to it, to show prune ran
      if (where == Where::Packed) {
        ASSERT_TRUE(store->pack_loose_objects());
        set_mtime(store->packs()[0]->pack_path, -30 * 86400);
      } else {
        set_mtime(store->loose_path(id), -30 * 86400);
        set_mtime(store->loose_path(other), -30 * 86400);
      }
      reopen();  // the reusing command is another process
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      const fs::FileTime started{ts.tv_sec - 1, 0};
      const Bytes body = numbered(n);
      switch (how) {
        case How::Put: ASSERT_TRUE(store->put(ObjectKind::Chunk, body)); break;
        case How::PutBatched: {
          std::vector<std::pair<ObjectKind, Bytes>> one{{ObjectKind::Chunk, body}};
          ASSERT_TRUE(store->put_batched(one));
          break;
        }
        case How::Reuse: ASSERT_TRUE(store->reuse(id)); break;
      }
      auto r = store->prune({}, two_weeks, started);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(store->read_object(id)) << "a reused object was pruned";
      if (where == Where::Loose) {
        EXPECT_EQ(r->pruned, 1u);
        EXPECT_FALSE(store->read_object(other));
      } else {
        EXPECT_EQ(r->deferred, 2u);  // the freshened pack is young again, garbage and all
      }
    }
  }
  EXPECT_FALSE(store->reuse(hash::object_id(ObjectKind::Chunk, numbered(123456))));
}


// A repack reads its objects many at a time; what it writes must be what each object held,
// and a damaged object anywhere in the store stops it before anything is replaced, naming
// that object, whether the damaged copy is loose or packed.
// The repack reads and compresses its objects a group at a time on every thread; the pack it
// writes is the one compressing each body in turn, in id order, on one thread writes: loose
// objects and packed ones, bodies that shrink and bodies that do not, more than one group.
TEST_F(Maintenance, RepackWritesWhatCompressingEachBodyInTurnWrites) {
  std::vector<std::pair<Hash, Bytes>> objects_put;
  auto put = [&](Bytes body) { objects_put.emplace_back(*store->put(ObjectKind::Chunk, body), std::move(body)); };
  std::uint64_t seed = 12345;
  auto noise = [&](std::size_t n) {
    Bytes b(n);
    for (auto& c : b) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<std::uint8_t>(seed >> 56);
    }
    return b;
  };
  for (std::size_t i = 0; i < 700; ++i) {
    if (i % 3 == 0) {
      put(noise(1 + i * 7 % 900));
    } else {
      std::string text;
      for (std::size_t k = 0; k < 1 + i % 200; ++k) text += "row " + std::to_string(k * i % 97) + "\n";
      put(to_bytes(text));
    }
    if (i == 400) {
      ASSERT_TRUE(store->pack_loose_objects());  // the first ones packed at the ordinary level
    }
  }
  ASSERT_TRUE(store->repack(store::kRepackLevel));
  ASSERT_EQ(store->pack_count(), 1u);

  std::sort(objects_put.begin(), objects_put.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A body put twice is one object.
  objects_put.erase(std::unique(objects_put.begin(), objects_put.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    objects_put.end());
  ASSERT_GT(objects_put.size(), 600u);
  Bytes expected = to_bytes(std::string_view(store::kPackMagic, 8));
  for (const auto& [id, body] : objects_put) {
    auto frame = store::compress_if_smaller(body, store::kRepackLevel);
    ASSERT_TRUE(frame.has_value());
    const Bytes& stored = *frame ? **frame : body;
    Bytes header;
    store::append_record_header(header, ObjectKind::Chunk, *frame ? store::kFlagZstd : 0,
                                static_cast<std::uint32_t>(stored.size()), static_cast<std::uint32_t>(body.size()), id);
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(), stored.begin(), stored.end());
  }
  EXPECT_EQ(testing::read_text(store->packs()[0]->pack_path), std::string(expected.begin(), expected.end()));
}

// Bodies of every size, the large ones among them compressed with contexts shared between
// threads: each entry is the frame a context made for that body alone would make (zstd's
// one-call API, a fresh context each time), or the body when that frame is not shorter.
TEST_F(Maintenance, RepackFramesAreThoseOfAFreshContextWhateverTheBodySize) {
  std::vector<std::pair<Hash, Bytes>> put;
  std::uint64_t seed = 99;
  auto body_of = [&](std::size_t n, bool noisy) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // Text-like: a few hundred distinct lines; noisy: every byte random.
      b[i] = noisy ? static_cast<std::uint8_t>(seed >> 56) : static_cast<std::uint8_t>('a' + (i / 7 + (seed >> 61)) % 26);
    }
    return b;
  };
  const std::size_t k = 1024;
  const std::size_t large[] = {100 * k, 128 * k, 128 * k + 1, 129 * k, 200 * k, 256 * k + 3, 300 * k, 450 * k, 600 * k};
  for (std::size_t i = 0; i < 400; ++i) {
    const bool noisy = i % 5 == 0;
    Bytes body = i % 30 == 7 ? body_of(large[(i / 30) % std::size(large)] + i, noisy) : body_of(1 + i * 37 % 5000, noisy);
    put.emplace_back(*store->put(ObjectKind::Chunk, body), std::move(body));
  }
  ASSERT_TRUE(store->repack(store::kRepackLevel));
  ASSERT_EQ(store->pack_count(), 1u);
  std::size_t compressed_large = 0;
  for (const auto& [id, body] : put) {
    auto at = store->find_packed(id);
    ASSERT_TRUE(at.has_value());
    auto stored = store->stored_frame(*store->packs()[at->first], at->second);
    ASSERT_TRUE(stored.has_value());
    Bytes fresh(body.size());
    const std::size_t n = ZSTD_compress(fresh.data(), body.size() - 1, body.data(), body.size(), store::kRepackLevel);
    if (ZSTD_isError(n)) {
      ASSERT_EQ(ZSTD_getErrorCode(n), ZSTD_error_dstSize_tooSmall);
      EXPECT_EQ(at->second.flags & store::kFlagZstd, 0) << body.size();
      EXPECT_EQ(*stored, body) << body.size();
    } else {
      fresh.resize(n);
      EXPECT_NE(at->second.flags & store::kFlagZstd, 0) << body.size();
      EXPECT_EQ(*stored, fresh) << body.size();
      compressed_large += body.size() > 128 * k;
    }
  }
  EXPECT_GE(compressed_large, 5u);
}

// A repack at the level a pack was written at copies that pack's frames, and the pack it writes
// is byte for byte the one compressing every body again writes. The level is only a hint: a
// pack wrongly listed at that level has its frames copied as they are, and every object still
// reads back whole.
TEST_F(Maintenance, RepackCopiesTheFramesOfAPackWrittenAtItsLevel) {
  std::vector<Hash> ids;
  for (std::size_t i = 0; i < 60; ++i) {
    std::string text;
    for (std::size_t k = 0; k < 300; ++k) text += "line " + std::to_string((k * 7 + i) % 41) + " of " + std::to_string(i) + "\n";
    ids.push_back(*store->put(ObjectKind::Chunk, to_bytes(text)));
  }
  for (std::size_t i = 0; i < 5; ++i) ids.push_back(*store->put(ObjectKind::Chunk, numbered(i)));
  ASSERT_TRUE(store->pack_loose_objects());
  const fs::Path levels = objects / "pack-levels";
  EXPECT_FALSE(std::filesystem::exists(levels));
  auto frames = [&] {
    std::map<Hash, std::pair<std::uint8_t, Bytes>> out;
    for (const Hash& h : ids) {
      auto at = store->find_packed(h);
      EXPECT_TRUE(at.has_value());
      if (!at) continue;
      auto frame = store->stored_frame(*store->packs()[at->first], at->second);
      EXPECT_TRUE(frame.has_value());
      out[h] = {at->second.flags, frame.value_or(Bytes{})};
    }
    return out;
  };
  auto bodies_read_back = [&] {
    auto all = store->read_many(ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(all[i]) << i;
      EXPECT_EQ(hash::object_id(all[i]->kind, all[i]->body), ids[i]) << i;
    }
  };
  const auto at_three = frames();

  // The level-3 pack listed at 9 by mistake: its frames are copied, not compressed again.
  testing::write_text(levels, store::pack_name(store->packs()[0]->pack_path) + " 9\n");
  ASSERT_TRUE(store->repack(store::kRepackLevel));
  EXPECT_EQ(frames(), at_three);
  bodies_read_back();

  // Compressed again in full (no list), then repacked from that pack at the same level.
  std::filesystem::remove(levels);
  ids.push_back(*store->put(ObjectKind::Chunk, to_bytes(std::string(5000, 'z'))));
  ASSERT_TRUE(store->repack(store::kRepackLevel));
  const auto at_nine = frames();
  EXPECT_NE(at_nine, at_three);
  const std::string full = testing::read_text(store->packs()[0]->pack_path);
  EXPECT_EQ(testing::read_text(levels), store::pack_name(store->packs()[0]->pack_path) + " 9\n");
  ASSERT_TRUE(store->repack(store::kRepackLevel));
  EXPECT_EQ(testing::read_text(store->packs()[0]->pack_path), full);
  EXPECT_EQ(frames(), at_nine);
  EXPECT_EQ(testing::read_text(levels), store::pack_name(store->packs()[0]->pack_path) + " 9\n");
  bodies_read_back();

  // A pack written at the ordinary level replaces it, and the list goes with it.
  ids.push_back(*store->put(ObjectKind::Chunk, to_bytes(std::string(5000, 'y'))));
  ASSERT_TRUE(store->pack_loose_objects());
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(store->put(ObjectKind::Chunk, numbered(100 + static_cast<std::size_t>(i))));
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(store->put(ObjectKind::Chunk, numbered(200 + static_cast<std::size_t>(i))));
    ASSERT_TRUE(store->pack_loose_objects());
  }
  ASSERT_TRUE(store->merge_packs());
  EXPECT_EQ(store->pack_count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(levels));
  bodies_read_back();
}

// A damaged record in a pack written at the repack's level is not copied: it is read the full
// way, which finds a sound loose copy and compresses it again, or stops the repack with the
// error any read of it gives.
TEST_F(Maintenance, RepackReadsADamagedRecordOfAPackAtItsLevelTheFullWay) {
  struct Case {
    const char* name;
    bool loose_copy;
  };
  for (const Case c : {Case{"with a sound loose copy", true}, Case{"without one", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(objects);
    reopen();
    std::vector<std::pair<Hash, Bytes>> put;
    for (std::size_t i = 0; i < 300; ++i) {
      std::string text;
      for (std::size_t k = 0; k < 40 + i % 50; ++k) text += "entry " + std::to_string((k * 13 + i) % 71) + "\n";
      Bytes body = to_bytes(text);
      put.emplace_back(*store->put(ObjectKind::Chunk, body), std::move(body));
    }
    ASSERT_TRUE(store->repack(store::kRepackLevel));
    ASSERT_EQ(store->pack_count(), 1u);
    const auto& [victim, victim_body] = put[123];
    const fs::Path pack_path = store->packs()[0]->pack_path;
    const PackEntry e = *store->packs()[0]->find(victim);
    ASSERT_NE(e.flags & store::kFlagZstd, 0);
    std::string bytes = testing::read_text(pack_path);
    bytes[e.offset + e.stored_len / 2] ^= 0x41;
    testing::write_text(pack_path, bytes);
    const auto expected_error = store->read_object(victim);
    ASSERT_FALSE(expected_error);
    if (c.loose_copy) {
      Bytes file = to_bytes("vek1 chunk " + std::to_string(victim_body.size()) + std::string(1, '\0'));
      file.insert(file.end(), victim_body.begin(), victim_body.end());
      std::filesystem::create_directories(store->loose_path(victim).parent_path());
      testing::write_text(store->loose_path(victim), std::string(as_text(file)));
    }
    reopen();
    auto r = store->repack(store::kRepackLevel);
    if (!c.loose_copy) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), expected_error.error().to_string());
      EXPECT_EQ(store->packs()[0]->pack_path, pack_path);
      EXPECT_EQ(testing::read_text(pack_path), bytes);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(store->pack_count(), 1u);
    const PackEntry now = *store->packs()[0]->find(victim);
    auto frame = store->stored_frame(*store->packs()[0], now);
    auto fresh = store::compress_if_smaller(victim_body, store::kRepackLevel);
    ASSERT_TRUE(frame && fresh && *fresh);
    EXPECT_EQ(*frame, **fresh);
    for (const auto& [id, body] : put) {
      auto o = store->read_object(id);
      ASSERT_TRUE(o) << o.error().to_string();
      EXPECT_EQ(o->body, body);
    }
  }
}

// Records a read has already checked are copied by the repack without checking them again:
// whichever were read, the pack and index written are byte for byte those of a repack that
// checks every record, and a damaged record (its read failed, so nothing was noted) stops the
// repack with the error any read of it gives, as it does the full way.
TEST_F(Maintenance, RepackOfRecordsAReadCheckedWritesWhatTheFullCheckWrites) {
  struct Case {
    const char* name;
    std::size_t read_every;  // 0: nothing read before the repack
    bool damaged;
  };
  for (const Case c : {Case{"nothing read", 0, false}, Case{"every third read", 3, false},
                       Case{"everything read", 1, false}, Case{"everything read, one damaged", 1, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(objects);
    reopen();
    std::vector<Hash> ids;
    for (std::size_t i = 0; i < 300; ++i) {
      std::string text;
      for (std::size_t k = 0; k < 40 + i % 50; ++k) text += "entry " + std::to_string((k * 13 + i) % 71) + "\n";
      ids.push_back(*store->put(ObjectKind::Chunk, to_bytes(text)));
    }
    for (std::size_t i = 0; i < 5; ++i) ids.push_back(*store->put(ObjectKind::Chunk, numbered(i)));
    ASSERT_TRUE(store->repack(store::kRepackLevel));
    ASSERT_EQ(store->pack_count(), 1u);
    const auto raw = std::ranges::count_if(store->packs()[0]->entries, [](const PackEntry& e) {
      return (e.flags & store::kFlagZstd) == 0;
    });
    ASSERT_GT(raw, 0);
    const Hash victim = ids[123];
    if (c.damaged) {
      const PackEntry e = *store->packs()[0]->find(victim);
      std::string bytes = testing::read_text(store->packs()[0]->pack_path);
      bytes[e.offset + e.stored_len / 2] ^= 0x41;
      testing::write_text(store->packs()[0]->pack_path, bytes);
    }
    const fs::Path saved = tmp.path() / "saved";
    std::filesystem::remove_all(saved);
    std::filesystem::copy(objects, saved, std::filesystem::copy_options::recursive);

    // What a repack checking every record gives: the pack and index, or the error.
    reopen();
    auto full = store->repack(store::kRepackLevel);
    const std::string full_pack = testing::read_text(store->packs()[0]->pack_path);
    const std::string full_index = testing::read_text(store->packs()[0]->idx_path);

    std::filesystem::remove_all(objects);
    std::filesystem::copy(saved, objects, std::filesystem::copy_options::recursive);
    reopen();
    store->note_checked_reads();
    std::optional<StoreError> read_error;
    for (std::size_t i = 0; c.read_every != 0 && i < ids.size(); i += c.read_every)
      if (auto o = store->read_object(ids[i]); !o) read_error = o.error();
    EXPECT_EQ(read_error.has_value(), c.damaged);
    auto noted = store->repack(store::kRepackLevel);
    ASSERT_EQ(noted.has_value(), full.has_value());
    if (!full) {
      EXPECT_EQ(noted.error().to_string(), full.error().to_string());
      EXPECT_EQ(noted.error().to_string(), read_error->to_string());
    } else {
      EXPECT_EQ(*noted, *full);
    }
    EXPECT_EQ(testing::read_text(store->packs()[0]->pack_path), full_pack);
    EXPECT_EQ(testing::read_text(store->packs()[0]->idx_path), full_index);
  }
}

TEST_F(Maintenance, RepackKeepsEveryBodyAndStopsAtTheFirstDamagedObject) {
  // Two read groups' worth: a pack of the first part, the rest loose, and one nocompress chunk.
  auto ids = put_range(0, 900);
  ASSERT_TRUE(store->pack_loose_objects());
  auto more = put_range(900, 700);
  ids.insert(ids.end(), more.begin(), more.end());
  auto nc = store->put_chunk_nocompress(Bytes(30000, 'n'));
  ASSERT_TRUE(nc);
  ids.push_back(*nc);
  std::vector<Hash> sorted = ids;
  std::sort(sorted.begin(), sorted.end());

  auto loose_at = [&](std::size_t from_end) {
    std::size_t seen = 0;
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
      if (std::filesystem::exists(store->loose_path(*it)) && seen++ == from_end) return *it;
    return Hash{};
  };
  auto packed_at = [&](std::size_t from_start) {
    std::size_t seen = 0;
    for (const Hash& h : sorted)
      if (!std::filesystem::exists(store->loose_path(h)) && seen++ == from_start) return h;
    return Hash{};
  };
  struct Damage {
    const char* name;
    Hash victim;
    std::function<void(const Hash&)> apply;
    std::string detail;
  };
  const Hash other = ids[1];
  std::vector<Damage> cases = {
      {"loose body cut short", loose_at(3),
       [&](const Hash& h) {
         std::string text = testing::read_text(store->loose_path(h));
         testing::write_text(store->loose_path(h), text.substr(0, text.size() - 1));
       },
       ""},
      {"loose file holding another object", loose_at(0),
       [&](const Hash& h) {
         testing::write_text(store->loose_path(h),
                             "vek1 chunk " + std::to_string(numbered(1).size()) + std::string(1, '\0') +
                                 std::string(as_text(numbered(1))));
       },
       "hash mismatch"},
      {"packed entry with a flipped byte", packed_at(700),
       [&](const Hash& h) {
         const Pack& pack = *store->packs()[0];
         const PackEntry e = *pack.find(h);
         std::string bytes = testing::read_text(pack.pack_path);
         bytes[e.offset] ^= 0x20;
         testing::write_text(pack.pack_path, bytes);
       },
       "packed object does not match its reference"},
  };
  ASSERT_NE(other, Hash{});
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    ASSERT_NE(d.victim, Hash{});
    const fs::Path pack_path = store->packs()[0]->pack_path;
    const std::string pack_before = testing::read_text(pack_path);
    const std::string loose_before =
        std::filesystem::exists(store->loose_path(d.victim)) ? testing::read_text(store->loose_path(d.victim)) : "";
    d.apply(d.victim);
    reopen();
    const std::size_t loose_n = loose_count();
    auto r = store->repack(store::kRepackLevel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt);
    EXPECT_EQ(r.error().hash, d.victim);
    if (!d.detail.empty()) EXPECT_EQ(r.error().detail, d.detail);
    else EXPECT_TRUE(r.error().detail.starts_with("length ")) << r.error().detail;
    // Nothing replaced, nothing half-written left behind.
    EXPECT_EQ(store->pack_count(), 1u);
    EXPECT_EQ(store->packs()[0]->pack_path, pack_path);
    EXPECT_EQ(loose_count(), loose_n);
    EXPECT_EQ(testing::count_files(objects, "tmp-", ".pack"), 0u);
    // Repaired, the next case starts from the whole store again.
    testing::write_text(pack_path, pack_before);
    if (!loose_before.empty()) testing::write_text(store->loose_path(d.victim), loose_before);
    reopen();
  }

  std::vector<std::pair<ObjectKind, Bytes>> before;
  for (const Hash& h : ids) {
    auto o = store->read_object(h);
    ASSERT_TRUE(o) << o.error().to_string();
    before.emplace_back(o->kind, o->body);
  }
  auto r = store->repack(store::kRepackLevel);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->first.objects, ids.size());
  EXPECT_EQ(store->pack_count(), 1u);
  EXPECT_EQ(loose_count(), 0u);
  reopen();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto o = store->read_object(ids[i]);
    ASSERT_TRUE(o) << i << ": " << o.error().to_string();
    EXPECT_EQ(o->kind, before[i].first);
    EXPECT_EQ(o->body, before[i].second) << i;
  }
  const PackEntry e = *store->packs()[0]->find(*nc);
  EXPECT_EQ(e.flags, 0);
  EXPECT_EQ(e.stored_len, 30000u);
}

// The repack reads its objects a group at a time: whatever the groups, the damaged object first in
// id order is the one reported, and nothing is replaced.
TEST_F(Maintenance, OfDamagedObjectsInSeveralGroupsTheRepackReportsTheFirstInIdOrder) {
  auto ids = put_range(0, 1100);
  std::sort(ids.begin(), ids.end());
  const auto cut_short = [&](const Hash& h) {
    std::string text = testing::read_text(store->loose_path(h));
    testing::write_text(store->loose_path(h), text.substr(0, text.size() - 1));
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> damaged;  // positions in id order; the smallest is reported
  };
  const Case cases[] = {
      {"far apart", {300, 600}},
      {"near the start and near the end", {10, 1050}},
      {"the last object, and one before", {1099, 800}},
      {"neighbours", {520, 521}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> saved;
    for (std::size_t at : c.damaged) {
      saved.push_back(testing::read_text(store->loose_path(ids[at])));
      cut_short(ids[at]);
    }
    reopen();
    auto r = store->repack(store::kRepackLevel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt);
    EXPECT_EQ(r.error().hash, ids[*std::min_element(c.damaged.begin(), c.damaged.end())]);
    EXPECT_EQ(store->pack_count(), 0u);
    EXPECT_EQ(loose_count(), ids.size());
    EXPECT_EQ(testing::count_files(objects, "tmp-", ".pack"), 0u);
    for (std::size_t k = 0; k < c.damaged.size(); ++k) testing::write_text(store->loose_path(ids[c.damaged[k]]), saved[k]);
    reopen();
  }
}

TEST_F(Maintenance, ALooseFileThatWillNotGoIsReportedAndTheRestAreRemoved) {
  // Loose files in many fan-out directories; the ones that refuse to go are named by position in
  // the store's listing, which is the order their failures are reported in. Each refuses with
  // an error of its own, so the report shows which one it is.
  struct Case {
    const char* name;
    std::vector<std::size_t> refusing;  // positions in the listing
  };
  const std::vector<Case> cases = {
      {"one file", {300}},
      {"two files in different directories, the later listed first here", {590, 10}},
      {"the last file of the listing", {599}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const auto ids = put_range(1000 * k, 600);
    auto loose = store->loose_objects();
    ASSERT_TRUE(loose);
    ASSERT_EQ(loose->size(), ids.size());
    const int errs[] = {EACCES, EIO};
    std::vector<fs::Path> victims;
    int expected = 0;
    std::size_t first = loose->size();
    for (std::size_t v = 0; v < c.refusing.size(); ++v) {
      const std::size_t at = c.refusing[v];
      victims.push_back((*loose)[at].second);
      ffs.inject({fs::FaultyFs::Op::Remove, (*loose)[at].second.filename().string(), 0, -1, errs[v]});
      if (at < first) {
        first = at;
        expected = errs[v];
      }
    }
    auto r = store->pack_loose_objects();
    ffs.clear();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("(os error " + std::to_string(expected) + ")"), std::string::npos)
        << r.error().to_string();
    // The pack holds everything; only the refusing files and their directories are left.
    for (const fs::Path& v : victims) EXPECT_TRUE(std::filesystem::exists(v)) << v;
    std::set<std::string> dirs;
    for (const fs::Path& v : victims) dirs.insert(v.parent_path().filename().string());
    EXPECT_EQ(fanout_dirs(), dirs.size());
    reopen();
    auto all = store->read_many(ids);
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(all[i]) << i;
    // The files left are copies of packed objects, which the next case must not list.
    auto redundant = store->remove_redundant_loose();
    ASSERT_TRUE(redundant);
    EXPECT_EQ(*redundant, victims.size());
    EXPECT_EQ(fanout_dirs(), 0u);
  }
}

}  // namespace
}  // namespace vek
