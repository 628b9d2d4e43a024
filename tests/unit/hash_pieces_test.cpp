#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/fs/fs.hpp"
#include "core/hash/file_pieces.hpp"
#include "core/hash/hash.hpp"
#include "core/hash/pieces.hpp"
#include "repo_test_util.hpp"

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

// An input of a head and a body hashed in pieces side by side, and the one-shot digests of large
// inputs that go that way, agree with the streamed hash of the same bytes.
TEST(HashPieces, HeadAndBodyInPiecesAreTheStreamedDigest) {
  constexpr std::size_t P = hash::kPieceBytes;
  std::mt19937 rng(11);
  Bytes input(hash::kInPiecesFrom + 3 * P + 5000);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng());
  const auto streamed = [](ByteView head, ByteView body) {
    hash::Hasher h;
    h.update(head);
    h.update(body);
    return h.finalize();
  };
  for (std::size_t skew : {std::size_t{0}, std::size_t{1}, std::size_t{17}, P - 1})
    for (std::size_t size : {2 * P, 2 * P + 1, 3 * P - skew, 3 * P - skew + 1, 5 * P + 999, input.size() - skew}) {
      const ByteView head(input.data(), skew), body(input.data() + skew, size - skew);
      const auto sum = hash::in_pieces(head, body, 3);
      ASSERT_TRUE(sum) << skew << " " << size;
      EXPECT_EQ(*sum, streamed(head, body)) << skew << " " << size;
    }
  EXPECT_FALSE(hash::in_pieces({}, ByteView(input.data(), 2 * P - 1)));
  EXPECT_FALSE(hash::in_pieces(ByteView(input.data(), P), ByteView(input.data() + P, 3 * P)));
  const ByteView large(input);
  EXPECT_EQ(hash::blake3(large), streamed({}, large));
  EXPECT_EQ(hash::object_id(ObjectKind::Change, large),
            streamed(hash::object_header(ObjectKind::Change, large.size()), large));
}

// A stretch of a file hashed in pieces on several threads gives the digest of those bytes,
// wherever it starts; too short a stretch, or one past the file's end, gives none.
TEST(HashPieces, AFileStretchHashedInPiecesIsItsDigest) {
  constexpr std::size_t P = hash::kPieceBytes;
  std::mt19937 rng(9);
  std::string text(6 * P + 3001, '\0');
  for (auto& c : text) c = static_cast<char>(rng());
  testing::TempDir tmp;
  testing::write(tmp / "f", text);
  auto file = fs::posix().open_read(tmp / "f");
  ASSERT_TRUE(file);
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (const auto& [from, length] : std::initializer_list<std::pair<std::size_t, std::size_t>>{
           {0, text.size()}, {0, 2 * P}, {37, 2 * P + 1}, {1, 6 * P + 3000}, {P, 3 * P + 1024}, {4096, 5 * P - 1}}) {
    const auto sum = hash::file_stretch_in_pieces(**file, from, length);
    ASSERT_TRUE(sum) << from << "+" << length;
    EXPECT_EQ(*sum, hash::blake3(bytes.subspan(from, length))) << from << "+" << length;
    EXPECT_EQ(hash::file_stretch_in_pieces(**file, from, length, 1), sum) << "one lane";
  }
  EXPECT_FALSE(hash::file_stretch_in_pieces(**file, 0, 2 * P - 1));
  EXPECT_FALSE(hash::file_stretch_in_pieces(**file, 0, text.size() + 1));
  EXPECT_FALSE(hash::file_stretch_in_pieces(**file, P, 6 * P));
}

}  // namespace
}  // namespace vek
