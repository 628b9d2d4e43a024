// Where a read looks first (the pack its index names, then the loose file) must never change
// what it returns; and the mapped pack index must accept and refuse what the decoder does.
#include <atomic>
#include <sys/stat.h>

#include "core/store/object_view.hpp"
#include "core/store/pack_index.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::write_text;

enum class Copy { Good, Damaged, Absent };

struct LookupCase {
  Copy packed;
  Copy loose;
  std::string expect;  // "body", "not found", or the exact error text
};

class StoreLookupOrder : public testing::StoreFixture {};

// Every combination of a packed and a loose copy, each good, damaged or absent, read through
// read_object, read_many, view_object and contains, on the file system the tests inject
// failures through and on the plain one (which maps pack indexes).
TEST_F(StoreLookupOrder, EveryCombinationOfCopiesReadsAsBefore) {
  const std::string body = "precious";
  const Hash id = hash::object_id(ObjectKind::Chunk, to_bytes(body));
  const std::string loose_damage = "corrupt object " + id.to_hex() + ": hash mismatch";
  const std::string pack_damage = "corrupt object " + id.to_hex() + ": packed object does not match its reference";
  const std::vector<LookupCase> cases = {
      {Copy::Good, Copy::Good, "body"},          {Copy::Good, Copy::Damaged, "body"},
      {Copy::Good, Copy::Absent, "body"},        {Copy::Damaged, Copy::Good, "body"},
      {Copy::Damaged, Copy::Damaged, loose_damage}, {Copy::Damaged, Copy::Absent, pack_damage},
      {Copy::Absent, Copy::Good, "body"},        {Copy::Absent, Copy::Damaged, loose_damage},
      {Copy::Absent, Copy::Absent, "not found"},
  };
  for (bool plain_fs : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = std::string(plain_fs ? "plain" : "faulty") + " packed " +
                                std::to_string(int(c.packed)) + " loose " + std::to_string(int(c.loose));
      std::filesystem::remove_all(objects);
      reopen();
      if (c.packed != Copy::Absent) {
        put(body);
        put("a neighbour, so the pack holds more than one entry");
        ASSERT_TRUE(store->pack_loose_objects()) << label;
        ASSERT_EQ(store->pack_count(), 1u) << label;
        if (c.packed == Copy::Damaged) {
          auto e = store->packs()[0]->find(id);
          ASSERT_TRUE(e) << label;
          std::string bytes = testing::read_text(store->packs()[0]->pack_path);
          bytes[e->offset] ^= 0x01;
          // Pack files are written read-only.
          std::filesystem::permissions(store->packs()[0]->pack_path, std::filesystem::perms::owner_write,
                                       std::filesystem::perm_options::add);
          write_text(store->packs()[0]->pack_path, bytes);
        }
      }
      if (c.loose != Copy::Absent) {
        auto path = store->loose_path(id);
        std::filesystem::create_directories(path.parent_path());
        std::string file = std::string("vek1 chunk 8\0", 13) + body;
        if (c.loose == Copy::Damaged) file.back() = 'x';
        write_text(path, file);
      }
      store.reset();
      auto s = plain_fs ? Store::open(objects, fs::posix()) : Store::open(objects, ffs);
      ASSERT_TRUE(s) << label;
      store.emplace(std::move(*s));

      auto check = [&](const StoreResult<StoredObject>& r, const char* how) {
        if (c.expect == "body") {
          ASSERT_TRUE(r) << label << " " << how << ": " << r.error().to_string();
          EXPECT_EQ(r->body, to_bytes(body)) << label << " " << how;
        } else if (c.expect == "not found") {
          ASSERT_FALSE(r) << label << " " << how;
          EXPECT_EQ(r.error().kind, StoreError::Kind::NotFound) << label << " " << how;
        } else {
          ASSERT_FALSE(r) << label << " " << how;
          EXPECT_EQ(r.error().to_string(), c.expect) << label << " " << how;
        }
      };
      check(store->read_object(id), "read_object");
      auto many = store->read_many(std::vector<Hash>{id, id});
      check(many[0], "read_many");
      check(many[1], "read_many again");
      auto view = store::view_object(*store, id);
      if (view) {
        check(StoredObject{(*view)->kind(), Bytes((*view)->body().begin(), (*view)->body().end())}, "view_object");
      } else {
        check(StoreResult<StoredObject>(std::unexpected(view.error())), "view_object");
      }
      EXPECT_EQ(store->contains(id), c.packed != Copy::Absent || c.loose != Copy::Absent) << label;
    }
  }
}

// A list of packed objects is read on the calling thread below kParallelWorthBytes and on the
// pool above it: both give each id its own result in list order, duplicates and absent ids
// included, and a damaged packed copy still falls back to its loose one. read_each hands over the same.
TEST_F(StoreLookupOrder, ReadManyGivesTheSameInPlaceAndOnThePool) {
  // Bodies a mebibyte each, unlike one another, so that five of them pass the bound.
  auto body_of = [](std::size_t i) {
    std::string b(std::size_t{1} << 20, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ULL * (i + 1);
    for (char& c : b) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>('a' + x % 26);
    }
    return b;
  };
  std::vector<std::string> bodies;
  std::vector<Hash> ids;
  for (std::size_t i = 0; i < 6; ++i) {
    bodies.push_back(body_of(i));
    ids.push_back(put(bodies.back()));
  }
  ASSERT_TRUE(store->pack_loose_objects());
  ASSERT_EQ(store->pack_count(), 1u);
  // Object 1 damaged in the pack, with a good loose copy beside it.
  {
    auto e = store->packs()[0]->find(ids[1]);
    ASSERT_TRUE(e);
    std::string bytes = testing::read_text(store->packs()[0]->pack_path);
    bytes[e->offset + e->stored_len / 2] ^= 0x01;
    std::filesystem::permissions(store->packs()[0]->pack_path, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    write_text(store->packs()[0]->pack_path, bytes);
    auto path = store->loose_path(ids[1]);
    std::filesystem::create_directories(path.parent_path());
    write_text(path, "vek1 chunk " + std::to_string(bodies[1].size()) + std::string(1, '\0') + bodies[1]);
  }
  reopen();
  const Hash absent = hash::object_id(ObjectKind::Chunk, to_bytes("never stored"));
  // The body each item is, or -1 for the absent id: the first two lists stay below the bound,
  // the others pass it (or name an id no pack holds, which also goes to the pool).
  const std::vector<std::vector<int>> lists = {{0, 1}, {1, 0, 1}, {0, 1, 2, 3, 4, 5}, {5, -1, 3, 1, 1, 0, 2, 4}, {-1, 0}};
  for (const auto& list : lists) {
    std::vector<Hash> asked;
    for (int k : list) asked.push_back(k < 0 ? absent : ids[static_cast<std::size_t>(k)]);
    auto got = store->read_many(asked);
    ASSERT_EQ(got.size(), list.size());
    // read_each hands every item over once, as read_many returns it.
    std::vector<std::optional<StoreResult<StoredObject>>> each(list.size());
    std::atomic<int> handed{0};
    store->read_each(asked, [&](std::size_t i, StoreResult<StoredObject>&& r) {
      each[i] = std::move(r);
      ++handed;
    });
    EXPECT_EQ(handed.load(), static_cast<int>(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_TRUE(each[i]) << "item " << i;
      ASSERT_EQ(each[i]->has_value(), got[i].has_value()) << "item " << i;
      if (got[i]) EXPECT_TRUE(**each[i] == *got[i]) << "item " << i;
      else EXPECT_EQ(each[i]->error().to_string(), got[i].error().to_string()) << "item " << i;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string label = "list of " + std::to_string(list.size()) + ", item " + std::to_string(i);
      if (list[i] < 0) {
        ASSERT_FALSE(got[i]) << label;
        EXPECT_EQ(got[i].error().kind, StoreError::Kind::NotFound) << label;
        continue;
      }
      ASSERT_TRUE(got[i]) << label << ": " << got[i].error().to_string();
      EXPECT_EQ(got[i]->kind, ObjectKind::Chunk) << label;
      EXPECT_TRUE(got[i]->body == to_bytes(bodies[static_cast<std::size_t>(list[i])])) << label;
    }
  }
}

Hash hash_of(std::uint8_t first, std::uint8_t last = 0) {
  Hash x;
  x.bytes[0] = first;
  x.bytes[31] = last;
  return x;
}

// The index read whole (decode_pack_index), checked in memory and checked in a mapped file
// agree on every index, good or bad: the same message, the same entries, the same lookups.
TEST(PackIndexMapped, AgreesWithTheDecoderOnEveryIndex) {
  testing::TempDir tmp;
  auto e = [](Hash hash, std::uint64_t off, std::uint32_t stored, std::uint32_t raw, std::uint8_t kind = 0) {
    return PackEntry{hash, off, stored, raw, kind, 0};
  };
  std::vector<PackEntry> many;
  for (int i = 0; i < 300; ++i) many.push_back(e(hash_of(static_cast<std::uint8_t>(i / 2), static_cast<std::uint8_t>(i % 2 * 7)), 8 + i, 1, 1, i % 10));
  // Past a mebibyte a mapped index hands its pages back after the check: lookups read them again.
  std::vector<PackEntry> large;
  for (int i = 0; i < 22'000; ++i)
    large.push_back(e(hash_of(static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)), 8, 1, 1, i % 10));
  Bytes truncated = store::encode_pack_index(many);
  truncated.resize(truncated.size() - 3);
  Bytes bad_magic = store::encode_pack_index({});
  bad_magic[0] = 'W';
  const std::vector<std::pair<std::string, Bytes>> indexes = {
      {"empty file", {}},
      {"no entries", store::encode_pack_index({})},
      {"one", store::encode_pack_index({e(hash_of(5), 8, 4, 9, 3)})},
      {"many", store::encode_pack_index(many)},
      {"large", store::encode_pack_index(large)},
      {"truncated", truncated},
      {"bad magic", bad_magic},
      {"unsorted", store::encode_pack_index({e(hash_of(9), 8, 1, 1), e(hash_of(3), 8, 1, 1)})},
      {"kind", store::encode_pack_index({e(hash_of(1), 8, 1, 1, 10)})},
      {"too large", store::encode_pack_index({e(hash_of(1), 8, 1, 1073741825)})},
      {"outside", store::encode_pack_index({e(hash_of(1), 400, 1, 1)})},
  };
  const std::uint64_t pack_size = 320;
  for (const auto& [label, bytes] : indexes) {
    auto decoded = store::decode_pack_index(bytes, pack_size);
    auto in_memory = store::PackIndex::from_bytes(bytes, pack_size);
    const auto path = tmp.path() / (label + ".idx");
    write_text(path, as_text(bytes));
    auto mapped = store::PackIndex::map_file(fs::posix(), path, pack_size);
    ASSERT_EQ(bool(decoded), bool(in_memory)) << label;
    ASSERT_EQ(bool(decoded), bool(mapped)) << label;
    if (!decoded) {
      EXPECT_EQ(in_memory.error(), decoded.error()) << label;
      EXPECT_FALSE(mapped.error().io) << label;
      EXPECT_EQ(mapped.error().check, decoded.error()) << label;
      continue;
    }
    for (const store::PackIndex* index : {&*in_memory, &*mapped}) {
      ASSERT_EQ(index->size(), decoded->size()) << label;
      std::vector<PackEntry> listed(index->begin(), index->end());
      EXPECT_EQ(listed, *decoded) << label;
      for (const PackEntry& d : *decoded) {
        auto found = index->find(d.hash);
        ASSERT_TRUE(found) << label;
        EXPECT_EQ(*found, d) << label;
        // Hashes just beside a listed one are not found.
        Hash before = d.hash;
        Hash after = d.hash;
        before.bytes[31] -= 1;
        after.bytes[31] += 1;
        auto by_hash = [](const PackEntry& a, const PackEntry& b) { return a.hash < b.hash; };
        if (!std::binary_search(decoded->begin(), decoded->end(), PackEntry{before}, by_hash)) {
          EXPECT_FALSE(index->find(before)) << label;
        }
        if (!std::binary_search(decoded->begin(), decoded->end(), PackEntry{after}, by_hash)) {
          EXPECT_FALSE(index->find(after)) << label;
        }
      }
      EXPECT_FALSE(index->find(hash_of(255, 255))) << label;
    }
  }
  auto missing = store::PackIndex::map_file(fs::posix(), tmp.path() / "absent.idx", pack_size);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().io);
  EXPECT_TRUE(missing.error().io->not_found());
}

}  // namespace
}  // namespace vek
