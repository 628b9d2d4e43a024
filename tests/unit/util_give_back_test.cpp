#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/util/give_back.hpp"
#include "core/util/process_tricks.hpp"

namespace vek {
namespace {

// Bytes of blocks mapped on their own while one block of `bytes` is held.
std::size_t mapped_while_holding(std::size_t bytes) {
  const std::size_t before = mallinfo2().hblkhd;
  void* p = std::malloc(bytes);
  EXPECT_NE(p, nullptr);
  std::memset(p, 1, bytes);
  const std::size_t during = mallinfo2().hblkhd;
  std::free(p);
  return during > before ? during - before : 0;
}

// Inside the scope a block of its size is mapped (and unmapped when freed); outside, the
// program's own limit holds again and such a block comes from the heap.
TEST(MapBlocksFrom, MapsBlocksOfItsSizeOnlyWhileItLives) {
  if (!util::process_tricks()) GTEST_SKIP() << "built with VEK_PROCESS_TRICKS off";
  constexpr std::size_t kBlock = std::size_t{5} << 20;
  {
    const util::MapBlocksFrom scope(std::size_t{4} << 20);
    EXPECT_GE(mapped_while_holding(kBlock), kBlock);
    EXPECT_EQ(mapped_while_holding(std::size_t{1} << 20), 0u);
  }
  EXPECT_EQ(mapped_while_holding(kBlock), 0u);
  EXPECT_GE(mapped_while_holding(util::kMappedBlockBytes), util::kMappedBlockBytes);
}

}  // namespace
}  // namespace vek
