// The shard-sharing map: copies answer as independent maps whatever either side writes, through
// growth, erasure and iteration.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/tree/cow_map.hpp"

namespace vek {
namespace {

using Map = CowMap<std::uint64_t, std::string, std::hash<std::uint64_t>>;

std::map<std::uint64_t, std::string> contents(const Map& m) {
  std::map<std::uint64_t, std::string> out;
  std::size_t seen = 0;
  for (const auto& [k, v] : m) {
    EXPECT_TRUE(out.emplace(k, v).second) << "key " << k << " iterated twice";
    ++seen;
  }
  EXPECT_EQ(seen, m.size());
  return out;
}

TEST(CowMap, CopiesStayIndependentThroughWritesAndGrowth) {
  Map a;
  std::map<std::uint64_t, std::string> want_a;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    a[i] = std::to_string(i);
    want_a[i] = std::to_string(i);
  }
  Map b = a;  // shares every shard
  auto want_b = want_a;

  // Writes of every kind on one side only.
  a[7] = "seven";
  want_a[7] = "seven";
  a.erase(8);
  want_a.erase(8);
  a.insert_or_assign(9, "nine");
  want_a[9] = "nine";
  if (auto it = a.find(10); it != a.end()) it->second = "ten";
  want_a[10] = "ten";
  // The other grows far past its size, cutting its shards while the first still holds them.
  for (std::uint64_t i = 3000; i < 20000; ++i) {
    b.try_emplace(i, "b");
    want_b[i] = "b";
  }
  EXPECT_FALSE(b.try_emplace(5, "no").second);
  b.erase(11);
  want_b.erase(11);

  EXPECT_EQ(contents(a), want_a);
  EXPECT_EQ(contents(b), want_b);
  EXPECT_EQ(a.at(7), "seven");
  EXPECT_EQ(b.at(7), "7");
  EXPECT_TRUE(b.contains(8));
  EXPECT_FALSE(a.contains(8));
  EXPECT_EQ(a.count(11), 1u);
  EXPECT_EQ(b.count(11), 0u);

  // A copy of the copy, then writes through iteration: the others keep their values.
  Map c = b;
  for (auto& [k, v] : c) v += "!";
  EXPECT_EQ(b.at(3), "3");
  EXPECT_EQ(c.at(3), "3!");
  EXPECT_FALSE(a == b);
  Map d = a;
  EXPECT_TRUE(d == a);
}

TEST(CowMap, EraseWhileIteratingAndClear) {
  Map m;
  for (std::uint64_t i = 0; i < 1000; ++i) m.emplace(i, "x");
  Map keep = m;
  for (auto it = m.begin(); it != m.end();) {
    if (it->first % 3 == 0) it = m.erase(it);
    else ++it;
  }
  EXPECT_EQ(m.size(), 666u);
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_EQ(m.contains(i), i % 3 != 0) << i;
  EXPECT_EQ(keep.size(), 1000u);
  EXPECT_EQ(contents(keep).size(), 1000u);
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_EQ(m.find(1), m.end());
  EXPECT_EQ(keep.at(999), "x");
}

}  // namespace
}  // namespace vek
