/*
 * Checks how one object lives as a loose file: the bytes and path it gets, how it is read back,
 * listed and counted, and what is reported when it is damaged, too large or cannot be written. The
 * tests share a fixture that supplies the store, its object directory and a file system that can
 * be told to fail. Several write files straight to the path the store computes for an id,
 * bypassing put, so that the reader meets content put would not produce. Others pack the loose
 * objects first, so that reads have to choose between a pack and a loose file.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::StoreFixture;
using testing::write_text;

using LooseStore = StoreFixture;

// The literal carries an explicit length of 13 because the header ends in a NUL, which a plain C
// string would drop: 12 characters of text plus the terminator, and no body.
TEST_F(LooseStore, EmptyChunkIsThirteenBytesNamedByItsHash) {
  Hash id = put("");
  auto path = store->loose_path(id);
  EXPECT_EQ(testing::read_text(path), std::string("vek1 chunk 0\0", 13));
  // The id covers the whole file, header included, so the same body stored under another kind has
  // another id.
  EXPECT_EQ(hash::blake3(to_bytes(testing::read_text(path))), id);
  std::string hex = id.to_hex();
  EXPECT_EQ(path, objects / "loose" / hex.substr(0, 2) / hex.substr(2));
}

TEST_F(LooseStore, PutReadContainsRoundTrip) {
  Hash a = put("hello", ObjectKind::Blob);
  Hash b = put("world");
  EXPECT_TRUE(store->contains(a));
  EXPECT_TRUE(store->contains(b));
  auto r = store->read_object(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ObjectKind::Blob);
  EXPECT_EQ(r->body, to_bytes("hello"));
  Hash missing = hash::object_id(ObjectKind::Chunk, to_bytes("absent"));
  EXPECT_FALSE(store->contains(missing));
  auto nf = store->read_object(missing);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().to_string(), "object " + missing.to_hex() + " not found");
  auto ids = store->all_ids();
  ASSERT_TRUE(ids);
  // The listing comes back in hash order, not put order, so the expected ids are sorted too.
  EXPECT_EQ(*ids, hash::sorted_unique({a, b}));
}

TEST_F(LooseStore, StoringAgainRefreshesTheModificationTime) {
  Hash id = put("again");
  auto path = store->loose_path(id);
  // Sets both times to 1000 seconds after the epoch, so that any refresh by the second put shows
  // as a later time without the test having to sleep.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  EXPECT_EQ(put("again"), id);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);  // reuse protects the object from gc's grace check
  EXPECT_EQ(loose_count(), 1u);
}

TEST_F(LooseStore, BodyOverTheLimitIsRefusedBeforeAnythingIsRead) {
  // Untouched anonymous pages: the refusal must not read (or copy) the body.
  const std::size_t len = kMaxObjectSize + 1;
  void* mem = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ByteView big(static_cast<const std::uint8_t*>(mem), len);
  auto r = store->put(ObjectKind::Chunk, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::TooLarge);
  EXPECT_EQ(r.error().to_string(),
            "a chunk object of 1073741825 bytes is larger than the 1073741824 bytes an object may be; nothing was "
            "stored. A change this large adds or touches too many files at once: commit it in parts (a directory "
            "at a time)");
  // The limit has to hold on this entry point as well as in put.
  auto w = store->write_loose(ObjectKind::Blob, big);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, StoreError::Kind::TooLarge);
  munmap(mem, len);
  EXPECT_EQ(loose_count(), 0u);
}

// Damaged loose files: each body written under the id `id` gives the exact detail text.
TEST_F(LooseStore, CorruptionTextsAreExact) {
  const Hash id = hash::object_id(ObjectKind::Chunk, to_bytes("hello"));
  struct Case {
    std::string file;
    std::string detail;  // empty: reads back as "hello"
  };
  // The lengths are explicit so that the embedded NUL survives. The first case is accepted
  // although id was computed over a header saying 5, not +5: the check must therefore hash the
  // canonical header for the parsed kind and length, not the raw bytes. The 20-digit length does
  // not fit in 64 bits. The blob case has a sound body and fails because the kind is part of what
  // is hashed.
  const Case cases[] = {
      {std::string("vek1 chunk +5\0hello", 19), ""},
      {"", "no header"},
      {"vek1 chunk 5 hello", "no header"},
      {std::string("vek1 \xff 5\0hello", 13), "header not UTF-8"},
      {std::string("vek1  chunk 5\0hello", 19), "bad header vek1  chunk 5"},
      {std::string("vek1 chunk\0hello", 16), "bad header vek1 chunk"},
      {std::string("vek2 chunk 5\0hello", 18), "bad header vek2 chunk 5"},
      {std::string("vek1 Chunk 5\0hello", 18), "unknown type Chunk"},
      {std::string("vek1 chunk -5\0hello", 19), "bad length"},
      {std::string("vek1 chunk 5x\0hello", 19), "bad length"},
      {std::string("vek1 chunk +\0hello", 18), "bad length"},
      {std::string("vek1 chunk 99999999999999999999\0hello", 37), "bad length"},
      {std::string("vek1 chunk 5\0hel", 16), "length 3 != header 5"},
      {std::string("vek1 chunk 5\0jello", 18), "hash mismatch"},
      {std::string("vek1 blob 5\0hello", 17), "hash mismatch"},
  };
  auto path = store->loose_path(id);
  std::filesystem::create_directories(path.parent_path());
  for (const auto& c : cases) {
    // Each case overwrites the same path through the same store, so a read must reflect the file
    // as it is now, not an earlier result.
    write_text(path, c.file);
    auto r = store->read_object(id);
    if (c.detail.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->body, to_bytes("hello"));
    } else {
      ASSERT_FALSE(r) << c.detail;
      EXPECT_EQ(r.error().to_string(), "corrupt object " + id.to_hex() + ": " + c.detail);
    }
  }
}

TEST_F(LooseStore, DamagedLooseFileFallsBackToAPackedCopy) {
  Hash id = put("precious");
  ASSERT_TRUE(store->pack_loose_objects());
  auto path = store->loose_path(id);
  // Packing may have removed the emptied fan-out directory, so it is made again before the damaged
  // file is planted.
  std::filesystem::create_directories(path.parent_path());
  // The header and the length of 8 are right, so the damage shows only once the body is hashed.
  write_text(path, std::string("vek1 chunk 8\0precioux", 21));
  auto r = store->read_object(id);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->body, to_bytes("precious"));
  // The batch read must make the same fallback as the single read.
  auto many = store->read_many(std::vector<Hash>{id});
  ASSERT_TRUE(many[0]);
  EXPECT_EQ(many[0]->body, to_bytes("precious"));
  // Without a packed copy the damage is reported.
  Hash other = hash::object_id(ObjectKind::Chunk, to_bytes("lonely"));
  auto opath = store->loose_path(other);
  std::filesystem::create_directories(opath.parent_path());
  write_text(opath, std::string("vek1 chunk 6\0lonelx", 19));
  auto bad = store->read_object(other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "corrupt object " + other.to_hex() + ": hash mismatch");
}

TEST_F(LooseStore, ReadManyKeepsOrderAndDuplicates) {
  Hash a = put("a");
  Hash b = put("b");
  // Leaves a and b packed while c, put afterwards, stays loose, so one call has to gather from
  // both places.
  ASSERT_TRUE(store->pack_loose_objects());
  Hash c = put("c");
  Hash missing = hash::object_id(ObjectKind::Chunk, to_bytes("zzz"));
  auto r = store->read_many(std::vector<Hash>{a, c, missing, b, a});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0]->body, to_bytes("a"));
  EXPECT_EQ(r[1]->body, to_bytes("c"));
  // A missing id fails in its own slot and leaves its neighbours readable.
  ASSERT_FALSE(r[2]);
  EXPECT_EQ(r[2].error().kind, StoreError::Kind::NotFound);
  EXPECT_EQ(r[3]->body, to_bytes("b"));
  EXPECT_EQ(*r[4], *r[0]);
}

TEST_F(LooseStore, TemporaryFilesAreIgnoredByListings) {
  Hash id = put("kept");
  write_text(objects / "loose" / "tmp-0123456789abcdef", "half written");
  auto fan = store->loose_path(id).parent_path();
  // A second form of temporary name, hidden and inside the fan-out directory, next to the object
  // it would become.
  write_text(fan / ("." + store->loose_path(id).filename().string() + ".tmp-0123456789ab"), "junk");
  auto l = store->loose_objects();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].first, id);
  auto n = store->count_loose_objects(kLooseLimit);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

// The count that decides whether a commit packs counts what the listing lists, and may stop
// once it is past the limit, never before.
TEST_F(LooseStore, CountingLooseObjectsAgreesWithTheListingUpToItsLimit) {
  for (int i = 0; i < 40; ++i) put("object " + std::to_string(i));
  std::filesystem::create_directories(objects / "loose" / "ab");
  // A name that is no hash must be left out of both the listing and the count.
  write_text(objects / "loose" / "ab" / "not-a-hash", "junk");
  auto listed = store->loose_objects();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 40u);
  for (std::size_t limit : {std::size_t{0}, std::size_t{5}, std::size_t{39}, std::size_t{40}, kLooseLimit}) {
    SCOPED_TRACE(limit);
    auto n = store->count_loose_objects(limit);
    ASSERT_TRUE(n);
    // With 40 objects, a limit of 5 allows any count from 6 to 40, while a limit of 39 leaves only
    // 40.
    EXPECT_EQ(*n > limit, listed->size() > limit);
    EXPECT_LE(*n, listed->size());
    if (limit >= listed->size()) {
      EXPECT_EQ(*n, listed->size());
    }
  }
}

TEST_F(LooseStore, FailedLooseWriteIsReportedAndCanBeRetried) {
  for (auto op : {fs::FaultyFs::Op::Write, fs::FaultyFs::Op::Sync, fs::FaultyFs::Op::Rename}) {
    // A body of its own for each operation, so that an object stored by an earlier round cannot
    // satisfy this one.
    std::string body = "retry " + std::to_string(static_cast<int>(op));
    ffs.inject({op, "", 0, 1});
    auto r = store->put(ObjectKind::Chunk, to_bytes(body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Io);
    Hash id = hash::object_id(ObjectKind::Chunk, to_bytes(body));
    EXPECT_FALSE(store->contains(id));
    // The injected failure is spent after one hit, so the retry needs no reset.
    ASSERT_TRUE(store->put(ObjectKind::Chunk, to_bytes(body)));
    EXPECT_TRUE(store->read_object(id));
  }
}

}  // namespace
}  // namespace vek
