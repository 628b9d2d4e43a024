#include <zstd.h>

#include <functional>
#include <random>

#include "core/store/compress.hpp"
#include "core/util/parallel.hpp"
#include "core/util/random.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::StoreFixture;
using testing::numbered;
using testing::write_text;

using PackStore = StoreFixture;

Hash h(std::uint8_t first) {
  Hash x;
  x.bytes[0] = first;
  return x;
}

// A hash of 0xab bytes but for one byte, or two.
Hash at(std::size_t index, std::uint8_t value, std::size_t index2 = 0, std::uint8_t value2 = 0xab) {
  Hash x;
  x.bytes.fill(0xab);
  x.bytes[index2] = value2;
  x.bytes[index] = value;
  return x;
}

// An index that fails a check leaves its pack aside, named with the check it failed; the store
// loads without it.
TEST_F(PackStore, IndexChecksGiveExactMessages) {
  const std::string name = "00000000000000aa";
  const auto idx_path = objects / ("pack-" + name + ".idx");
  auto entry = [](Hash hash, std::uint64_t off, std::uint32_t stored, std::uint32_t raw, std::uint8_t kind = 0) {
    return PackEntry{hash, off, stored, raw, kind, 0};
  };
  struct Case {
    std::string label;
    Bytes index;
    std::size_t pack_size;
    std::string message;  // empty: loads
  };
  Bytes count1_61 = store::encode_pack_index({entry(h(1), 8, 0, 0)});
  count1_61.pop_back();
  Bytes bad_magic = store::encode_pack_index({});
  bad_magic[3] = 'X';
  std::vector<Case> cases = {
      {"empty index", store::encode_pack_index({}), 8, ""},
      {"short", to_bytes("VEKIDX01"), 8, "bad index header"},
      {"magic", bad_magic, 8, "bad index header"},
      {"length", count1_61, 8, "index length mismatch"},
      {"dup", store::encode_pack_index({entry(h(1), 8, 0, 0), entry(h(1), 8, 0, 0)}), 8, "index not sorted"},
      {"desc", store::encode_pack_index({entry(h(2), 8, 0, 0), entry(h(1), 8, 0, 0)}), 8, "index not sorted"},
      // Hashes alike in their first eight bytes are ordered by the rest.
      {"asc past the head", store::encode_pack_index({entry(at(7, 1), 8, 0, 0), entry(at(8, 1), 8, 0, 0),
                                                      entry(at(8, 2), 8, 0, 0), entry(at(31, 9), 8, 0, 0)}),
       8, ""},
      {"desc past the head", store::encode_pack_index({entry(at(8, 2), 8, 0, 0), entry(at(8, 1), 8, 0, 0)}), 8,
       "index not sorted"},
      {"desc at the last byte", store::encode_pack_index({entry(at(31, 2), 8, 0, 0), entry(at(31, 1), 8, 0, 0)}),
       8, "index not sorted"},
      {"dup past the head", store::encode_pack_index({entry(at(20, 5), 8, 0, 0), entry(at(20, 5), 8, 0, 0)}), 8,
       "index not sorted"},
      {"asc by the first byte against the eighth",
       store::encode_pack_index({entry(at(7, 0xff, 0, 1), 8, 0, 0), entry(at(7, 0, 0, 2), 8, 0, 0)}), 8, ""},
      {"desc in the head's low byte", store::encode_pack_index({entry(at(7, 2), 8, 0, 0), entry(at(7, 1), 8, 0, 0)}),
       8, "index not sorted"},
      {"kind", store::encode_pack_index({entry(h(1), 8, 0, 0, 10)}), 8, "unknown object type"},
      {"stored at limit", store::encode_pack_index({entry(h(1), 0, 1073741824, 0)}), 0, ""},
      {"raw over limit", store::encode_pack_index({entry(h(1), 8, 3, 1073741825)}), 16,
       "the index claims an object of 1073741825 bytes (3 stored), more than the 1073741824 an object may be"},
      {"end at size", store::encode_pack_index({entry(h(1), 10, 6, 6)}), 16, ""},
      {"end past size", store::encode_pack_index({entry(h(1), 10, 7, 7)}), 16, "index entry points outside the pack"},
      {"offset overflow", store::encode_pack_index({entry(h(1), UINT64_MAX, 7, 7)}), 16,
       "index entry points outside the pack"},
  };
  for (auto& c : cases) {
    // "stored at limit" needs a pack that really is that large: a sparse file is enough.
    std::size_t size = c.pack_size == 0 ? 1073741824 : c.pack_size;
    write_text(objects / ("pack-" + name + ".pack"), "");
    std::filesystem::resize_file(objects / ("pack-" + name + ".pack"), size);
    write_text(idx_path, as_text(c.index));
    auto r = store->load_packs();
    ASSERT_TRUE(r) << c.label << ": " << r.error().to_string();
    if (c.message.empty()) {
      EXPECT_EQ(store->pack_count(), 1u) << c.label;
      EXPECT_TRUE(store->aside_packs().empty()) << c.label;
    } else {
      EXPECT_EQ(store->pack_count(), 0u) << c.label;
      ASSERT_EQ(store->aside_packs().size(), 1u) << c.label;
      EXPECT_EQ(store->aside_packs()[0].problem, c.message) << c.label;
      EXPECT_EQ(store->aside_packs()[0].idx_path, idx_path) << c.label;
    }
  }
  // The store opens with a bad index, its pack aside.
  write_text(idx_path, "garbage!");
  store.reset();
  auto s = Store::open(objects, ffs);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->aside_packs().size(), 1u);
  EXPECT_EQ(s->aside_packs()[0].problem, "bad index header");
}

// The index is made again from the pack's own record headers: every sound record is listed, a
// damaged one is left out with its bytes counted, and the objects read back.
TEST_F(PackStore, AsideIndexIsRebuiltFromItsPack) {
  std::vector<Hash> ids;
  for (std::size_t i = 0; i < 40; ++i) ids.push_back(*store->put(ObjectKind::Chunk, numbered(i)));
  Hash big = *store->put(ObjectKind::Chunk, Bytes(50000, 'z'));
  ASSERT_TRUE(store->pack_loose_objects());
  const Pack& pack = *store->packs()[0];
  const PackEntry damaged = *pack.find(ids[7]);
  const std::filesystem::path pack_path = pack.pack_path, idx_path = pack.idx_path;
  std::vector<PackEntry> sound_entries(pack.entries.begin(), pack.entries.end());
  std::string bytes = testing::read_text(pack_path);
  bytes[damaged.offset + 1] ^= 0x40;
  write_text(pack_path, bytes);
  std::string idx = testing::read_text(idx_path);
  idx.resize(idx.size() - 3);
  write_text(idx_path, idx);
  reopen();
  ASSERT_EQ(store->aside_packs().size(), 1u);
  EXPECT_FALSE(store->contains(big));

  auto rebuilt = store->rebuild_aside_indexes();
  ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
  ASSERT_EQ(rebuilt->size(), 1u);
  EXPECT_EQ((*rebuilt)[0].idx_path, idx_path);
  EXPECT_EQ((*rebuilt)[0].objects, ids.size());  // 41 records, one of them damaged
  EXPECT_EQ((*rebuilt)[0].unreadable_bytes, store::kRecordHeaderLen + damaged.stored_len);
  EXPECT_TRUE(store->aside_packs().empty());
  EXPECT_EQ(store->pack_count(), 1u);
  for (const Hash& id : ids) {
    if (id == ids[7]) continue;
    EXPECT_TRUE(store->read_object(id)) << id.to_hex();
  }
  EXPECT_TRUE(store->read_object(big));
  EXPECT_FALSE(store->contains(ids[7]));
  // The rebuilt index is the one written with the pack, but for the damaged record.
  std::erase_if(sound_entries, [&](const PackEntry& e) { return e.hash == ids[7]; });
  const Pack& rebuilt_pack = *store->packs()[0];
  EXPECT_EQ(std::vector<PackEntry>(rebuilt_pack.entries.begin(), rebuilt_pack.entries.end()), sound_entries);

  // A sound copy put back reads soundly; asked again, nothing is written.
  auto again = store->put_repaired(ObjectKind::Chunk, numbered(7));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_TRUE(store->read_object(ids[7]));
  auto twice = store->put_repaired(ObjectKind::Chunk, numbered(7));
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
}

// The scan of record headers stops at the first that cannot be one: the records before it are
// listed, and everything from it to the end is counted unreadable, never read as records.
TEST_F(PackStore, RebuildStopsAtTheFirstHeaderThatCannotBeOne) {
  struct Case {
    const char* label;
    std::size_t record;  // in file order
    std::function<void(std::string&, std::uint64_t header)> damage;
  };
  const Case cases[] = {
      {"pack cut inside its last record", 5, [](std::string& b, std::uint64_t) { b.resize(b.size() - 3); }},
      {"a kind no writer writes", 2, [](std::string& b, std::uint64_t at) { b[at] = char(0x7f); }},
      {"an unknown flag", 3, [](std::string& b, std::uint64_t at) { b[at + 1] = char(0x80); }},
      {"a length beyond the file", 1, [](std::string& b, std::uint64_t at) { b[at + 5] = char(0x7f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(objects);
    reopen();
    for (std::size_t i = 0; i < 6; ++i) put(std::string(100 + i, char('a' + i)));
    ASSERT_TRUE(store->pack_loose_objects());
    const Pack& pack = *store->packs()[0];
    std::vector<PackEntry> in_file(pack.entries.begin(), pack.entries.end());
    std::sort(in_file.begin(), in_file.end(), [](const PackEntry& a, const PackEntry& b) { return a.offset < b.offset; });
    ASSERT_EQ(in_file.size(), 6u);
    const std::filesystem::path pack_path = pack.pack_path, idx_path = pack.idx_path;
    std::string bytes = testing::read_text(pack_path);
    const std::uint64_t header = in_file[c.record].offset - store::kRecordHeaderLen;
    c.damage(bytes, header);
    write_text(pack_path, bytes);
    write_text(idx_path, "not an index");
    reopen();
    auto rebuilt = store->rebuild_aside_indexes();
    ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    ASSERT_EQ(rebuilt->size(), 1u);
    EXPECT_EQ((*rebuilt)[0].objects, c.record);
    EXPECT_EQ((*rebuilt)[0].unreadable_bytes, bytes.size() - header);
    for (std::size_t i = 0; i < in_file.size(); ++i)
      EXPECT_EQ(store->read_object(in_file[i].hash).has_value(), i < c.record) << i;
  }
}

// A copy stored again over a damaged packed one stays loose through the removal of redundant
// loose copies, which drops only those whose packed copy reads back.
TEST_F(PackStore, RepairedCopyOfADamagedPackedObjectIsKept) {
  Hash a = put("the first object, kept in a pack");
  Hash b = put("the second object, kept in a pack");
  ASSERT_TRUE(store->pack_loose_objects());
  const Pack& pack = *store->packs()[0];
  const PackEntry e = *pack.find(a);
  std::string bytes = testing::read_text(pack.pack_path);
  bytes[e.offset + 2] ^= 0x40;
  write_text(pack.pack_path, bytes);
  reopen();
  ASSERT_FALSE(store->read_object(a));
  auto repaired = store->put_repaired(ObjectKind::Chunk, to_bytes("the first object, kept in a pack"));
  ASSERT_TRUE(repaired && *repaired);
  ASSERT_TRUE(store->write_loose(ObjectKind::Chunk, to_bytes("the second object, kept in a pack")));
  ASSERT_TRUE(store->lock_for_prune(std::chrono::milliseconds(0)));
  auto removed = store->remove_redundant_loose();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);  // b's loose copy, whose packed copy is sound
  store->unlock_prune();
  EXPECT_TRUE(store->read_object(a));
  EXPECT_TRUE(store->read_object(b));
}

TEST_F(PackStore, IndexWithoutPackAndPackWithoutIndexAreInvisible) {
  Hash id = put("packed");
  ASSERT_TRUE(store->pack_loose_objects());
  ASSERT_EQ(store->pack_count(), 1u);
  auto pack = store->packs()[0]->pack_path;
  std::filesystem::rename(pack, objects / "elsewhere");
  ASSERT_TRUE(store->load_packs());
  EXPECT_EQ(store->pack_count(), 0u);
  EXPECT_FALSE(store->contains(id));
  // Back under the temporary name or with its index gone: still nothing.
  std::filesystem::rename(objects / "elsewhere", objects / "tmp-0123456789abcdef.pack");
  reopen();
  EXPECT_FALSE(store->contains(id));
  std::filesystem::rename(objects / "tmp-0123456789abcdef.pack", pack);
  reopen();
  EXPECT_TRUE(store->contains(id));
  std::filesystem::remove(std::filesystem::path(pack).replace_extension(".idx"));
  reopen();
  EXPECT_FALSE(store->contains(id));
}

// Maintenance elsewhere may remove a pack between the listing and the reading of its index,
// having made the pack that replaces it visible first: the load lists again rather than fail.
// An index that keeps vanishing is still an error, not an endless loop.
TEST_F(PackStore, AnIndexRemovedWhileLoadingSendsTheLoadBackToTheListing) {
  Hash id = put("packed");
  ASSERT_TRUE(store->pack_loose_objects());
  ASSERT_EQ(store->pack_count(), 1u);
  ffs.inject({fs::FaultyFs::Op::Read, ".idx", 0, 2, ENOENT});
  ASSERT_TRUE(store->load_packs());
  EXPECT_EQ(ffs.failures(), 2);
  EXPECT_TRUE(store->contains(id));
  ffs.clear();
  ffs.inject({fs::FaultyFs::Op::Read, ".idx", 0, -1, ENOENT});
  auto r = store->load_packs();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("No such file"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(store->pack_count(), 1u);  // the old list stays
}

TEST_F(PackStore, CompressionOnlyWhenItGainsAndNeverForNocompress) {
  Bytes random_body(4096);
  random::fill(random_body);
  Bytes text(20000, 'a');
  Hash r = *store->put(ObjectKind::Chunk, random_body);
  Hash t = *store->put(ObjectKind::Chunk, text);
  auto nc = store->put_chunk_nocompress(Bytes(20000, 'b'));
  ASSERT_TRUE(nc) << nc.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(objects / "nocompress" / nc->to_hex()));
  EXPECT_EQ(std::filesystem::file_size(objects / "nocompress" / nc->to_hex()), 0u);
  auto stats = store->pack_loose_objects();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->objects, 3u);
  const Pack& pack = *store->packs()[0];
  EXPECT_EQ(pack.find(r)->flags, 0);
  EXPECT_EQ(pack.find(r)->stored_len, 4096u);
  EXPECT_EQ(pack.find(t)->flags, 1);
  EXPECT_LT(pack.find(t)->stored_len, 20000u);
  EXPECT_EQ(pack.find(*nc)->flags, 0);
  EXPECT_EQ(pack.find(*nc)->stored_len, 20000u);
  for (Hash id : {r, t, *nc}) EXPECT_TRUE(store->read_object(id)) << id.to_hex();
  EXPECT_EQ(loose_count(), 0u);
}

TEST_F(PackStore, DamagedPackedEntriesAreRefused) {
  Hash raw = put("a raw body");
  Hash big = *store->put(ObjectKind::Chunk, Bytes(50000, 'z'));
  ASSERT_TRUE(store->pack_loose_objects());
  const Pack& pack = *store->packs()[0];
  const PackEntry re = *pack.find(raw);
  const PackEntry ce = *pack.find(big);
  ASSERT_EQ(ce.flags, 1);
  // A raw entry whose stored length differs from its raw length.
  PackEntry bad = re;
  bad.stored_len -= 1;
  auto r1 = store->read_packed(pack, raw, bad);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().to_string(), "corrupt object " + raw.to_hex() + ": packed object does not match its reference");
  // A compressed entry with a wrong raw length.
  PackEntry short_raw = ce;
  short_raw.raw_len -= 1;
  auto r2 = store->read_packed(pack, big, short_raw);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().detail.starts_with("zstd: ") ||
              r2.error().detail == "packed object does not match its reference");
  // Flipping any stored byte of the compressed entry never yields a body.
  auto pack_path = pack.pack_path;
  std::string bytes = testing::read_text(pack_path);
  for (std::uint32_t i = 0; i < ce.stored_len; i += 1) {
    std::string damaged = bytes;
    damaged[ce.offset + i] ^= 0x40;
    write_text(pack_path, damaged);
    reopen();
    auto r = store->read_object(big);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt);
    EXPECT_TRUE(r.error().detail.starts_with("zstd: ") ||
                r.error().detail == "packed object does not match its reference")
        << r.error().detail;
  }
}

TEST_F(PackStore, WritePackSortsAndDeduplicates) {
  Hash a = put("first");
  Hash b = put("second");
  if (b < a) std::swap(a, b);
  auto stats = store->write_pack({b, a, b}, {}, {}, store::kPackLevel);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->objects, 2u);
  EXPECT_EQ(stats->raw_bytes, 11u);
  const Pack& pack = *store->packs()[0];
  ASSERT_EQ(pack.entries.size(), 2u);
  EXPECT_EQ(pack.entries[0].hash, a);
  EXPECT_LT(pack.entries[0].offset, pack.entries[1].offset);
  std::string file = testing::read_text(pack.pack_path);
  EXPECT_EQ(file.substr(0, 8), "VEKPACK1");
  EXPECT_EQ(file.size(), 8 + 42 * 2 + 11u);
  EXPECT_EQ(testing::read_text(pack.idx_path).size(), 12 + 50 * 2u);
}

TEST(PackCompression, DecompressionNeverTrustsTheDeclaredSize) {
  Bytes body(1 << 20, 'q');
  auto frame = store::compress_if_smaller(body, 3);
  ASSERT_TRUE(frame && *frame);
  auto ok = store::decompress_exact(**frame, 1 << 20);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, body);
  EXPECT_EQ(store::decompress_exact(**frame, (1 << 20) + 1).error(), "mismatch");
  EXPECT_TRUE(store::decompress_exact(**frame, (1 << 20) - 1).error().starts_with("zstd: "));
  Bytes trailing = **frame;
  trailing.push_back(0);
  EXPECT_FALSE(store::decompress_exact(trailing, 1 << 20));
  EXPECT_FALSE(store::decompress_exact(ByteView(**frame).first(frame->value().size() - 1), 1 << 20));
}

// Contexts are kept and handed from thread to thread between compressions, at either level:
// whatever a context did before, the frame is the one a fresh context makes of the same body.
TEST(PackCompression, KeptContextsMakeTheFramesAFreshOneMakes) {
  std::vector<Bytes> bodies;
  std::mt19937 rng(11);
  for (std::size_t size : {std::size_t{100}, std::size_t{40'000}, std::size_t{65'536}, std::size_t{131'072},
                           std::size_t{131'073}, std::size_t{200'000}}) {
    Bytes b(size);
    // Text-like: runs of a few words repeated with changes, so that every frame is shorter.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>('a' + (i % 7 == 0 ? rng() % 26 : i % 13));
    bodies.push_back(std::move(b));
  }
  auto fresh = [](const Bytes& body, int level) {
    Bytes out(ZSTD_compressBound(body.size()));
    ZSTD_CCtx* c = ZSTD_createCCtx();
    const std::size_t n = ZSTD_compressCCtx(c, out.data(), out.size(), body.data(), body.size(), level);
    ZSTD_freeCCtx(c);
    out.resize(n);
    return out;
  };
  std::vector<std::pair<std::size_t, int>> work;
  for (int round = 0; round < 4; ++round)
    for (std::size_t b = 0; b < bodies.size(); ++b)
      work.emplace_back(b, (b + static_cast<std::size_t>(round)) % 2 ? store::kRepackLevel : store::kPackLevel);
  std::vector<std::optional<Bytes>> frames(work.size());
  util::parallel_for_lanes(0, work.size(), 3, [&](std::size_t i) {
    auto c = store::compress_if_smaller(bodies[work[i].first], work[i].second);
    if (c && *c) frames[i] = std::move(**c);
  });
  for (std::size_t i = 0; i < work.size(); ++i) {
    ASSERT_TRUE(frames[i]) << i;
    EXPECT_EQ(*frames[i], fresh(bodies[work[i].first], work[i].second)) << "body " << work[i].first << " level " << work[i].second;
  }
}

}  // namespace
}  // namespace vek
