#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/chunk/chunk.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

using RepoBlobs = StatesRepoFixture;

Bytes content_of(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

TEST_F(RepoBlobs, StoreAndReadBackOneAndMany) {
  Repo r = init_repo();
  Bytes big = content_of(700000, 1), small = content_of(10, 2), empty;
  auto hb = r.store_blob(big), hs = r.store_blob(small), he = r.store_blob(empty);
  ASSERT_TRUE(hb && hs && he);
  EXPECT_EQ(*r.store_blob(big), *hb);  // equal contents, equal hashes
  EXPECT_EQ(*r.read_object(*hb), big);
  EXPECT_EQ(*r.read_object(*he), empty);
  std::vector<Hash> ask{*hs, *hb, *he, *hs};
  auto many = r.read_blob_content(ask);
  ASSERT_TRUE(many.has_value()) << many.error().to_string();
  EXPECT_EQ(*many, (std::vector<Bytes>{small, big, empty, small}));
  auto nc = r.store_blob_batched(big, true);
  ASSERT_TRUE(nc.has_value());
  EXPECT_EQ(*r.read_object(*nc), big);
}

// Reading many blobs at once gives what reading each alone gives, whether the contents are
// joined in place or on the pool (from 4 MiB of chunks): contents of one chunk, of many, of
// repeated equal chunks, empty ones, and one blob asked for twice.
TEST_F(RepoBlobs, ReadingManyEqualsReadingEachAlone) {
  Repo r = init_repo();
  struct Case {
    const char* name;
    std::vector<Bytes> contents;
  };
  const std::vector<Case> cases{
      {"below the pool's share", {content_of(40000, 4), content_of(300000, 5), Bytes{}, content_of(3, 6)}},
      {"one chunk each", {content_of(20000, 7), content_of(30000, 8), content_of(1, 9)}},
      {"past the pool's share",
       {content_of(3 << 20, 10), Bytes(5 << 20, 0), content_of(30000, 11), Bytes{}, content_of(2 << 20, 12)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Hash> ask;
    for (const Bytes& b : c.contents) {
      auto h = r.store_blob(b);
      ASSERT_TRUE(h) << h.error().to_string();
      ask.push_back(*h);
    }
    ask.push_back(ask.front());  // the same blob twice in one request
    auto many = r.read_blob_content(ask);
    ASSERT_TRUE(many.has_value()) << many.error().to_string();
    ASSERT_EQ(many->size(), ask.size());
    for (std::size_t i = 0; i < ask.size(); ++i) {
      auto alone = r.read_object(ask[i]);
      ASSERT_TRUE(alone) << alone.error().to_string();
      EXPECT_EQ((*many)[i], *alone) << "blob " << i;
      EXPECT_EQ((*many)[i], c.contents[i % c.contents.size()]) << "blob " << i;
    }
  }
}

// Contents of several packed chunks are read straight into one buffer: the same bytes as the
// general way, in place and on the pool, and a chunk whose packed record is damaged is read the
// general way, failing as reading that blob alone fails, or found in a loose copy beside it.
TEST_F(RepoBlobs, PackedContentsReadAsEachAlone) {
  Repo r = init_repo();
  const std::vector<Bytes> contents{content_of(700000, 21), content_of(30000, 22), Bytes{}, content_of(5 << 20, 23),
                                    content_of(400000, 24)};
  std::vector<Hash> ask;
  for (const Bytes& b : contents) {
    auto h = r.store_blob(b);
    ASSERT_TRUE(h) << h.error().to_string();
    ask.push_back(*h);
  }
  ASSERT_TRUE(r.store.pack_loose_objects());
  ASSERT_EQ(r.store.packs().size(), 1u);
  const std::vector<Hash> small_ones{ask[0], ask[1], ask[2], ask[4], ask[0]};  // in place
  const std::vector<Hash>& all = ask;                                           // past the pool's share
  for (const auto* list : {&small_ones, &all}) {
    auto many = r.read_blob_content(*list);
    ASSERT_TRUE(many.has_value()) << many.error().to_string();
    ASSERT_EQ(many->size(), list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto alone = r.read_object((*list)[i]);
      ASSERT_TRUE(alone) << alone.error().to_string();
      EXPECT_EQ((*many)[i], *alone) << "blob " << i;
    }
  }

  // The second chunk of the first content, damaged in the pack.
  auto record = r.read_blob_record(ask[0]);
  ASSERT_TRUE(record);
  ASSERT_GT(record->chunks.size(), 2u);
  const Hash damaged = record->chunks[1];
  const auto pieces = chunk::split(contents[0]);
  ASSERT_EQ(pieces.size(), record->chunks.size());
  const Bytes damaged_body(pieces[1].begin(), pieces[1].end());
  {
    const auto& pack = *r.store.packs()[0];
    auto e = pack.find(damaged);
    ASSERT_TRUE(e);
    std::filesystem::permissions(pack.pack_path, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    std::fstream f(pack.pack_path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(e->offset + e->stored_len / 2));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(e->offset + e->stored_len / 2));
    f.put(static_cast<char>(c ^ 0x20));
  }
  auto failed = r.read_blob_content(small_ones);
  ASSERT_FALSE(failed.has_value());
  auto alone = r.read_object(ask[0]);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(failed.error().to_string(), alone.error().to_string());
  EXPECT_NE(failed.error().to_string().find(damaged.to_hex()), std::string::npos) << failed.error().to_string();

  // A good loose copy beside the damaged record: read from there, the other contents unchanged.
  const auto loose = r.store.loose_path(damaged);
  std::filesystem::create_directories(loose.parent_path());
  {
    std::ofstream out(loose, std::ios::binary);
    const std::string head = "vek1 chunk " + std::to_string(damaged_body.size()) + std::string(1, '\0');
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(reinterpret_cast<const char*>(damaged_body.data()), static_cast<std::streamsize>(damaged_body.size()));
  }
  auto mended = r.read_blob_content(small_ones);
  ASSERT_TRUE(mended.has_value()) << mended.error().to_string();
  const std::vector<std::size_t> content_of_small{0, 1, 2, 4, 0};
  for (std::size_t i = 0; i < small_ones.size(); ++i)
    EXPECT_EQ((*mended)[i], contents[content_of_small[i]]) << "blob " << i;
}

TEST_F(RepoBlobs, WrongKindsAndMissingBlobsAreCleanErrors) {
  Repo r = init_repo();
  Hash change = put_change(r, {}, "c");
  std::vector<Hash> ask{change};
  auto many = r.read_blob_content(ask);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().to_string(), change.to_hex_prefix(12) + " is a change, not a blob");
  EXPECT_FALSE(r.read_object(change).has_value());

  Hash absent = Hash::from_hex(std::string(64, 'a')).value();
  auto one = r.read_object(absent);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind, Error::Kind::Store);
  // A blob left on a remote by a filtered clone names that remote instead of being fetched.
  write(r.repo_dir / "lazy" / absent.to_hex(), " origin\n");
  EXPECT_EQ(*r.lazy_source(absent), "origin");
  auto lazy = r.read_object(absent);
  ASSERT_FALSE(lazy.has_value());
  EXPECT_NE(lazy.error().to_string().find("origin"), std::string::npos);
  std::vector<Hash> ask2{absent};
  EXPECT_FALSE(r.read_blob_content(ask2).has_value());
}

TEST_F(RepoBlobs, ReadChangeUsesItsOneEntryCache) {
  Repo r = init_repo();
  Hash c = put_change(r, {}, "c");
  auto first = r.read_change(c);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = r.read_change(c);
  EXPECT_EQ(first->get(), second->get());
  Hash blob = *r.store_blob(content_of(5, 3));
  auto wrong = r.read_change(blob);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().to_string().starts_with("change " + blob.to_hex_prefix(12) + ": "))
      << wrong.error().to_string();
  auto rec = r.read_change_record(c);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->message, "c");
  EXPECT_FALSE(r.read_change_record(blob).has_value());
}

}  // namespace
}  // namespace vek::testing
