#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/huge_pages.hpp"

namespace vek {
namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

std::uintptr_t heap_end() { return reinterpret_cast<std::uintptr_t>(::sbrk(0)); }

// Whether the mapping holding `at` carries the huge-page advice ("hg" among its flags).
bool advised(std::uintptr_t at) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string flag;
      while (flags >> flag) {
        if (flag == "hg") return true;
      }
      return false;
    }
  }
  return false;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator takes no memory from the heap
#else
constexpr bool kOwnAllocator = false;
#endif

// Each test runs in a process of its own, so this heap is the one the process started with. The
// heap's end lands on a boundary, the allocator carries on past the skipped gap, and what was
// allocated before the skip stays intact.
TEST(HugePages, HeapSkipsToTheNextBoundary) {
  if (kOwnAllocator) GTEST_SKIP() << "the allocator does not use the heap";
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

// With blocks of the advice's size taken from the heap (the program's setting), the advice covers
// the huge page at the moved heap's start: the first allocations are carved from it.
TEST(HugePages, AdviceCoversTheHugePageAtTheHeapStart) {
  if (kOwnAllocator) GTEST_SKIP() << "the allocator does not use the heap";
  ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 32 << 20), 1);
  util::skip_heap_to_huge_page_boundary();
  const std::uintptr_t start = heap_end();
  util::prefer_huge_pages_for_next(std::size_t{8} << 20);
  EXPECT_TRUE(advised(start));
}

}  // namespace
}  // namespace vek
