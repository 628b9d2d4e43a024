/*
 * Checks that chunk::split cuts content into contiguous chunks at places chosen by the bytes
 * themselves. Generated buffers go through split, and the returned views are tested for coverage
 * and size limits or reduced to lengths and ids for comparison. The lengths are held against a
 * slow cutter that derives its own gear table and spells out masks and limits as numbers, so a
 * changed library constant shows as a mismatch. The ids show which chunks survive an edit. The
 * views point into the source buffer, which must outlive them.
 */
#include "core/chunk/chunk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/hash/hash.hpp"

namespace vek {
namespace {

using chunk::kMaxSize;
using chunk::kMinSize;
using chunk::kNormalSize;

// Deterministic pseudo-random bytes (splitmix64), so every run cuts the same content.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < n; i += 8) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The bound on i + b drops the surplus bytes of the last word: n = 13 takes 8 bytes from the
    // first word and 5 from the second.
    for (std::size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<std::uint8_t>(z >> (8 * b));
  }
  return out;
}

std::vector<std::size_t> lengths(const std::vector<ByteView>& chunks) {
  std::vector<std::size_t> out;
  for (auto c : chunks) out.push_back(c.size());
  return out;
}

std::vector<Hash> chunk_ids(const std::vector<ByteView>& chunks) {
  std::vector<Hash> out;
  for (auto c : chunks) out.push_back(hash::object_id(ObjectKind::Chunk, c));
  return out;
}

// The cutting rule written out step by step, slowly, to check the fast cutter against.
std::vector<std::size_t> reference_lengths(ByteView content) {
  // Room for 256 table entries of 8 bytes, one per byte value, read below in little-endian order.
  std::array<std::uint8_t, 2048> stream{};
  hash::Hasher hasher;
  hasher.update(as_bytes("vek1 fastcdc gear"));
  hasher.finalize_xof(stream);
  auto gear = [&](std::uint8_t byte) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | stream[8 * byte + b];
    return v;
  };
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t n = content.size() - pos;
    std::size_t len = 0;
    if (n <= 32768) {
      len = n;
    } else {
      std::uint64_t h = 0;
      for (std::size_t i = 32768; i < std::min<std::size_t>(n, 262144) && len == 0; ++i) {
        // Doubling pushes older bytes out of the top, so after 64 steps a byte no longer affects
        // h. Byte i is already mixed in when the mask is tested, yet a cut at i leaves it to the
        // next chunk.
        h = 2 * h + gear(content[pos + i]);
        // The masks have 18 and 14 set bits, so on random bytes the chance of a cut at an offset
        // rises from 1 in 262144 to 1 in 16384 from offset 65536 on.
        std::uint64_t mask = i < 65536 ? 0x9122448891224488ULL : 0x8844221088442210ULL;
        if ((h & mask) == 0) len = i;
      }
      // A match sets len to at least 32768, so 0 can mean that none was found. With 300000 bytes
      // left and no match the chunk takes 262144, and the other 37856 start again with h at zero.
      if (len == 0) len = n <= 65536 ? n : std::min<std::size_t>(n, 262144);
    }
    out.push_back(len);
    pos += len;
  }
  return out;
}

// A failed ASSERT returns from this helper only; the calling test carries on.
void expect_well_formed(ByteView content, const std::vector<ByteView>& chunks) {
  const std::uint8_t* expect_at = content.data();
  std::size_t total = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // Compares addresses, not bytes: a chunk must be a view into content that starts where the
    // previous one ended, so copies, gaps and overlaps all fail.
    ASSERT_EQ(chunks[k].data(), expect_at) << "chunk " << k << " is not contiguous";
    ASSERT_GT(chunks[k].size(), 0u);
    ASSERT_LE(chunks[k].size(), kMaxSize) << "chunk " << k;
    // The last chunk is whatever remains and may be shorter than the minimum.
    if (k + 1 < chunks.size()) {
      ASSERT_GE(chunks[k].size(), kMinSize) << "chunk " << k;
    }
    expect_at += chunks[k].size();
    total += chunks[k].size();
  }
  EXPECT_EQ(total, content.size());
}

TEST(Chunk, GearTableComesFromTheSeedText) {
  const auto& table = chunk::gear_table();
  EXPECT_EQ(chunk::kGearSeed.size(), 17u);
  std::array<std::uint8_t, 2048> stream{};
  hash::Hasher h;
  h.update(as_bytes("vek1 fastcdc gear"));
  h.finalize_xof(stream);
  for (std::size_t i : {0u, 1u, 77u, 255u}) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | stream[8 * i + b];
    EXPECT_EQ(table[i], v) << i;
  }
  EXPECT_EQ(std::set<std::uint64_t>(table.begin(), table.end()).size(), 256u);
  // Repeated calls must return the same object, not a rebuilt copy.
  EXPECT_EQ(&chunk::gear_table(), &table);
}

TEST(Chunk, MasksHaveTheirBitCounts) {
  EXPECT_EQ(__builtin_popcountll(chunk::kFirstMask), 18);
  EXPECT_EQ(__builtin_popcountll(chunk::kSecondMask), 14);
}

TEST(Chunk, SmallContents) {
  Bytes data = random_bytes(70000, 3);
  struct Case {
    std::size_t size;
    std::size_t chunks;
  } cases[] = {{0, 0}, {1, 1}, {kMinSize - 1, 1}, {kMinSize, 1}};
  for (auto c : cases) {
    ByteView v(data.data(), c.size);
    auto chunks = chunk::split(v);
    EXPECT_EQ(chunks.size(), c.chunks) << c.size;
    expect_well_formed(v, chunks);
  }
  EXPECT_EQ(hash::object_id(ObjectKind::Chunk, {}).to_hex(),
            "39e05016fc236c46cee60addddd697ff5d596c1e8b4febd430f5baf53741827a");
}

TEST(Chunk, ContentUpToNormalSizeIsCutOnlyByTheFirstMask) {
  // Many contents between the minimum and the normal size: each is cut exactly where the
  // first mask first matches at offset 32768 or later, or stays whole.
  const auto& gear = chunk::gear_table();
  int cut = 0, whole = 0;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    // Sizes run from 32769 for seed 0 to 65340 for seed 63, so the second mask never comes into
    // play.
    std::size_t size = kMinSize + 1 + (seed * 517) % (kNormalSize - kMinSize);
    Bytes data = random_bytes(size, seed);
    std::size_t expect = size;
    std::uint64_t h = 0;
    for (std::size_t i = kMinSize; i < size; ++i) {
      h = 2 * h + gear[data[i]];
      if ((h & chunk::kFirstMask) == 0) {
        expect = i;
        break;
      }
    }
    auto chunks = chunk::split(data);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks[0].size(), expect) << size;
    expect_well_formed(data, chunks);
    (expect == size ? whole : cut)++;
  }
  // Even the longest content here is cut only about one time in eight, so these counts prove that
  // the seeds exercised both outcomes.
  EXPECT_GT(cut, 0);
  EXPECT_GT(whole, 0);
}

TEST(Chunk, AgreesWithTheStepByStepRuleOnManySizes) {
  Bytes data = random_bytes(3 << 20, 11);
  // The sizes sit on and next to each limit, where a mix-up of < and <= would change the result.
  for (std::size_t size : {std::size_t{32769}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{262143}, std::size_t{262144}, std::size_t{262145}, std::size_t{1} << 20,
                           data.size()}) {
    ByteView v(data.data(), size);
    EXPECT_EQ(lengths(chunk::split(v)), reference_lengths(v)) << size;
  }
  // Low-entropy content reaches the second mask and the maximum size.
  Bytes text;
  // The sentence is 40 bytes long, so once h has seen 64 bytes it repeats with that period. A mask
  // that misses for a whole period keeps missing.
  while (text.size() < (2u << 20)) {
    for (char c : std::string_view("all work and no play makes a dull chunk\n")) text.push_back(c);
  }
  EXPECT_EQ(lengths(chunk::split(text)), reference_lengths(text));
}

TEST(Chunk, LargeRandomContent) {
  Bytes data = random_bytes(12 << 20, 42);
  auto chunks = chunk::split(data);
  expect_well_formed(data, chunks);
  Bytes joined;
  for (auto c : chunks) append(joined, c);
  EXPECT_EQ(joined, data);
  // Same bytes, same cuts: a second buffer, and the same content again.
  Bytes copy = data;
  EXPECT_EQ(lengths(chunk::split(copy)), lengths(chunks));
  // Random bytes put most cuts between the normal size and a few times it.
  double mean = double(data.size()) / double(chunks.size());
  EXPECT_GT(mean, double(kNormalSize));
  EXPECT_LT(mean, double(kMaxSize));
  // The final chunk is left out because the end of the data sets its length, not a mask.
  std::size_t over_normal = std::count_if(chunks.begin(), chunks.end() - 1,
                                          [](ByteView c) { return c.size() >= kNormalSize; });
  EXPECT_GT(over_normal, chunks.size() / 2);
}

TEST(Chunk, AllZeroContentGivesEqualChunks) {
  Bytes zeros(10 << 20, 0);
  auto chunks = chunk::split(zeros);
  expect_well_formed(zeros, chunks);
  ASSERT_GT(chunks.size(), 2u);
  // h depends only on gear[0], so every full chunk is cut at the same offset.
  for (std::size_t k = 1; k + 1 < chunks.size(); ++k) EXPECT_EQ(chunks[k].size(), chunks[0].size()) << k;
  EXPECT_LE(chunks.back().size(), chunks[0].size());
  EXPECT_EQ(lengths(chunks), reference_lengths(zeros));
  // The last chunk may be shorter and so have another id; the others hold identical bytes and must
  // share one.
  auto ids = chunk_ids({chunks.begin(), chunks.end() - 1});
  EXPECT_EQ(std::set<Hash>(ids.begin(), ids.end()).size(), 1u);
}

TEST(Chunk, EditsChangeOnlyNearbyChunks) {
  const Bytes base = random_bytes(12 << 20, 7);
  const auto before = chunk_ids(chunk::split(base));
  ASSERT_GT(before.size(), 20u);

  struct Edit {
    const char* what;
    std::size_t at;
    bool insert;  // insert one byte, else flip one byte
  } edits[] = {{"insert near the start", 100, true},
               {"flip near the start", 5, false},
               {"insert in the middle", 6 << 20, true},
               {"flip near the end", (12 << 20) - 1000, false}};
  for (const auto& e : edits) {
    Bytes changed = base;
    if (e.insert)
      changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(e.at), 0x5a);
    else
      changed[e.at] ^= 0xff;
    const auto after = chunk_ids(chunk::split(changed));
    // Chunks before the edit are untouched; after a few chunks the cuts fall back in step.
    std::size_t same_prefix = 0;
    // Ids are compared from both ends because an insertion shifts every later offset by one byte,
    // while chunks with unchanged bytes keep their ids.
    while (same_prefix < std::min(before.size(), after.size()) && before[same_prefix] == after[same_prefix])
      ++same_prefix;
    std::size_t same_suffix = 0;
    while (same_suffix < std::min(before.size(), after.size()) &&
           before[before.size() - 1 - same_suffix] == after[after.size() - 1 - same_suffix])
      ++same_suffix;
    EXPECT_LT(same_prefix, before.size()) << e.what;
    // At most three old chunks may be lost: of 150, a prefix of 70 and a suffix of 77 just pass.
    EXPECT_GE(same_prefix + same_suffix + 3, before.size()) << e.what;
    EXPECT_LE(after.size(), before.size() + 3) << e.what;
  }
}

TEST(Chunk, ConcurrentFirstUseAgrees) {
  Bytes data = random_bytes(2 << 20, 9);
  std::vector<std::vector<std::size_t>> results(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and results is sized beforehand, so the references
  // stay valid. The joins come before any result is read.
  for (auto& r : results) threads.emplace_back([&] { r = lengths(chunk::split(data)); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
}  // namespace vek
