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

// The leaves' values, taken alone, as a piece hands them out, as a stretch hashed in pieces hands
// them out and as an input fed in parts of any size leaves them, join to the one-shot digest;
// the fed input's digest is that digest too.
TEST(HashPieces, LeafValuesFromEveryWayJoinToTheDigest) {
  constexpr std::size_t L = hash::kLeafBytes, P = hash::kPieceBytes;
  std::mt19937 rng(13);
  std::string text(2 * P + 5 * L + 700, '\0');
  for (auto& c : text) c = static_cast<char>(rng());
  const ByteView all(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, L - 1, L, L + 1, 2 * L, 2 * L + 1023, 3 * L + 1024, P, P + 1,
                           2 * P + 5 * L + 700}) {
    SCOPED_TRACE(size);
    const ByteView input = all.first(size);
    std::vector<hash::PieceValue> alone;
    for (std::size_t i = 0; (i + 1) * L <= size; ++i) alone.push_back(hash::leaf_value(input.subspan(i * L, L), i));
    if (alone.size() != 1 || size % L != 0) {
      EXPECT_EQ(hash::joined_leaves(alone, input.subspan(alone.size() * L)), hash::blake3(input));
    } else {
      EXPECT_FALSE(hash::joined_leaves(alone, {}));  // one whole leaf is the root
    }
    for (std::size_t part : {std::size_t{1000}, L, 3 * L + 17}) {
      hash::LeafHasher fed;
      for (std::size_t at = 0; at < size; at += part) fed.update(input.subspan(at, std::min(part, size - at)));
      std::vector<hash::PieceValue> leaves;
      EXPECT_EQ(fed.finalize(leaves), hash::blake3(input)) << part;
      EXPECT_EQ(leaves, alone) << part;
    }
    if (size >= P) {
      std::vector<hash::PieceValue> from_piece(hash::kLeavesPerPiece);
      (void)hash::piece_value(input.first(P), 0, from_piece);
      EXPECT_EQ(from_piece, std::vector<hash::PieceValue>(alone.begin(), alone.begin() + hash::kLeavesPerPiece));
    }
  }
  // A stretch of a file: its whole leaves, wherever it starts.
  testing::TempDir tmp;
  testing::write(tmp / "f", text);
  auto file = fs::posix().open_read(tmp / "f");
  ASSERT_TRUE(file);
  for (std::size_t from : {std::size_t{0}, std::size_t{77}}) {
    const ByteView stretch = all.subspan(from);
    std::vector<hash::PieceValue> leaves;
    ASSERT_TRUE(hash::file_stretch_in_pieces(**file, from, stretch.size(), 3, &leaves));
    ASSERT_EQ(leaves.size(), stretch.size() / L);
    for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(leaves[i], hash::leaf_value(stretch.subspan(i * L, L), i));
  }
}

}  // namespace
}  // namespace vek
