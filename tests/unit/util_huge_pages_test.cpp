#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/util/huge_pages.hpp"

namespace vek {
namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

std::uintptr_t heap_end() { return reinterpret_cast<std::uintptr_t>(::sbrk(0)); }

// Each test runs in a process of its own, so this heap is the one the process started with. The
// heap's end lands on a boundary, the allocator carries on past the skipped gap, and what was
// allocated before the skip stays intact.
TEST(HugePages, HeapSkipsToTheNextBoundary) {
  std::vector<char*> before;
  for (int i = 0; i < 64; ++i) {
    before.push_back(static_cast<char*>(std::malloc(1024)));
    std::memset(before.back(), i, 1024);
  }
  const std::uintptr_t start = heap_end();
  util::skip_heap_to_huge_page_boundary();
  const std::uintptr_t skipped = heap_end();
  EXPECT_EQ(skipped % kHuge, 0u);
  EXPECT_GE(skipped, start);
  EXPECT_LT(skipped - start, kHuge);

  // A second call finds the end on a boundary and leaves it.
  util::skip_heap_to_huge_page_boundary();
  EXPECT_EQ(heap_end(), skipped);

  // Small blocks, well past whatever room the heap had before the skip, come from above it.
  std::vector<char*> after;
  bool above = false;
  for (int i = 0; i < 4096; ++i) {
    char* p = static_cast<char*>(std::malloc(4000));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, 4000);
    above = above || reinterpret_cast<std::uintptr_t>(p) >= skipped;
    after.push_back(p);
  }
  EXPECT_TRUE(above);
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 1024; ++j) ASSERT_EQ(before[i][j], static_cast<char>(i));
  }
  for (char* p : after) std::free(p);
  for (char* p : before) std::free(p);
}

}  // namespace
}  // namespace vek
