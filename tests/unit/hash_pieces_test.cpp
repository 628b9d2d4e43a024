#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/hash/pieces.hpp"

namespace vek {
namespace {

// The pieces' values joined give the one-shot digest, for inputs whose last piece and chunk
// end anywhere: on a chunk or block edge, one byte past, one byte short, or nothing after.
TEST(HashPieces, JoinedValuesAreTheWholeInputsDigest) {
  constexpr std::size_t P = hash::kPieceBytes;
  std::mt19937 rng(5);
  Bytes input(5 * P + 3000);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng());
  for (std::size_t size : {P + 1, P + 64, P + 1023, P + 1024, P + 1025, 2 * P, 2 * P + 1, 3 * P - 1, 3 * P,
                           3 * P + 2048 + 65, 4 * P + 777, 5 * P, 5 * P + 3000}) {
    const ByteView whole(input.data(), size);
    std::vector<hash::PieceValue> values;
    for (std::size_t i = 0; (i + 1) * P <= size; ++i) values.push_back(hash::piece_value(whole.subspan(i * P, P), i));
    const auto joined = hash::joined_pieces(values, whole.subspan(values.size() * P));
    ASSERT_TRUE(joined) << size;
    EXPECT_EQ(*joined, hash::blake3(whole)) << size;
  }
  // No whole piece: the tail is the input.
  EXPECT_EQ(hash::joined_pieces({}, ByteView(input.data(), 5000)), hash::blake3(ByteView(input.data(), 5000)));
  // A lone whole piece is the root, whose digest its value cannot give.
  const hash::PieceValue one = hash::piece_value(ByteView(input.data(), P), 0);
  EXPECT_FALSE(hash::joined_pieces(std::span(&one, 1), {}));
}

}  // namespace
}  // namespace vek
