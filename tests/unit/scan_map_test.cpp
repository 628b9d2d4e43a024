#include "core/worktree/scan_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vek {
namespace {

ScannedEntry sized(std::uint64_t size) {
  ScannedEntry e;
  e.stat = FileStat{size, 7};
  return e;
}

std::vector<std::pair<std::string, std::uint64_t>> listed(const ScanMap& m) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [path, e] : m) out.emplace_back(std::string(path), e.stat ? e.stat->size : 0);
  return out;
}

// The same operations on the scan map and on a std::map hold the same entries in the same
// order: paths compared byte by byte (bytes above 0x7f after every ASCII one), the first
// entry kept by emplace, the last by insert_or_assign and operator[].
TEST(ScanMap, ActsAsAnOrderedMapOfPaths) {
  ScanMap m;
  std::map<std::string, std::uint64_t> model;
  std::mt19937 rng(11);
  const std::vector<std::string> names = {"a", "a/b", "a.b", "a/b/c", "ab", "b", "\xc3\xa9", "z", "Z", "a-b", ""};
  for (int i = 0; i < 2000; ++i) {
    std::string path = names[rng() % names.size()] + "/" + std::to_string(rng() % 300);
    const std::uint64_t size = rng() % 1000;
    switch (rng() % 3) {
      case 0: {
        const bool added = m.emplace(path, sized(size)).second;
        EXPECT_EQ(added, model.emplace(path, size).second) << path;
        break;
      }
      case 1: m.insert_or_assign(path, sized(size)); model.insert_or_assign(path, size); break;
      case 2: m[path] = sized(size); model[path] = size; break;
    }
  }
  ASSERT_EQ(m.size(), model.size());
  const std::vector<std::pair<std::string, std::uint64_t>> in_order(model.begin(), model.end());
  EXPECT_EQ(listed(m), in_order);
  for (const auto& [path, size] : model) {
    auto it = m.find(path);
    ASSERT_NE(it, m.end()) << path;
    EXPECT_EQ(it->first, path);
    EXPECT_EQ(m.at(path).stat->size, size);
    EXPECT_TRUE(m.contains(path));
  }
  EXPECT_EQ(m.find("not held"), m.end());
  EXPECT_FALSE(m.contains("a/"));
  // The first entry not below a prefix, as the snapshot asks whether a directory holds files.
  auto below = m.lower_bound("a/");
  auto expected = model.lower_bound("a/");
  ASSERT_NE(expected, model.end());
  ASSERT_NE(below, m.end());
  EXPECT_EQ(below->first, expected->first);
}

// Entries and their paths stay where they were put while the map grows, and the paths the map
// holds are its own copies.
TEST(ScanMap, EntriesStayWhereTheyArePutAndPathsAreCopied) {
  ScanMap m;
  std::string path = "first";
  ScanMap::value_type* first = &*m.emplace(path, sized(1)).first;
  path = "overwritten";
  for (int i = 0; i < 10000; ++i) m.emplace("p" + std::to_string(i), sized(static_cast<std::uint64_t>(i)));
  EXPECT_EQ(first->first, "first");
  EXPECT_EQ(&*m.find("first"), first);
  EXPECT_EQ(first->second.stat->size, 1u);
}

// The scan's bulk building: each walker's entries in the order found, put in order, then
// merged with the others'; the result as if inserted one by one. Copies and moves keep the
// entries, and the moved-from map is empty and usable.
TEST(ScanMap, BulkBuildingMergingCopyingAndMoving) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) paths.push_back("d" + std::to_string(i % 37) + "/f" + std::to_string(i));
  std::mt19937 rng(5);
  std::shuffle(paths.begin(), paths.end(), rng);
  std::vector<ScanMap> walkers(4);
  std::map<std::string, std::uint64_t> model;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    walkers[i % walkers.size()].add_unordered(paths[i], sized(i));
    model.emplace(paths[i], i);
  }
  ScanMap m;
  for (ScanMap& w : walkers) {
    w.put_in_order();
    m.merge(std::move(w));
    EXPECT_TRUE(w.empty());
  }
  const auto expected = std::vector<std::pair<std::string, std::uint64_t>>(model.begin(), model.end());
  EXPECT_EQ(listed(m), expected);

  const ScanMap copy = m;
  ScanMap moved = std::move(m);
  EXPECT_EQ(listed(copy), expected);
  EXPECT_EQ(listed(moved), expected);
  EXPECT_TRUE(m.empty());  // NOLINT: a moved-from map is empty and may be used again
  m.emplace("again", sized(3));
  EXPECT_EQ(listed(m), (std::vector<std::pair<std::string, std::uint64_t>>{{"again", 3}}));
  EXPECT_EQ(listed(moved), expected);

  // An initializer list in any order, the first entry for a path kept.
  const ScanMap listed_map{{"b", sized(1)}, {"a", sized(2)}, {"b", sized(3)}};
  EXPECT_EQ(listed(listed_map), (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 2}, {"b", 1}}));
}

}  // namespace
}  // namespace vek
