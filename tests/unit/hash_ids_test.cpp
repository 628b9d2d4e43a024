/*
 * Checks the value types that name things here: 32-byte hashes, 16-byte ids and object kinds,
 * along with the functions that print, sort, compare and compute them. Each test builds its inputs
 * in memory and shares nothing with the others, so they can run in any order. Expected values come
 * from fixed digests and strings, or from a plain reference such as std::sort or memcmp, against
 * which the quicker routine is held.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"

namespace vek {
namespace {

TEST(Hash, HexParsingIsStrict) {
  std::string lower(64, 'a'), upper(64, 'A');
  ASSERT_TRUE(Hash::from_hex(lower));
  EXPECT_EQ(Hash::from_hex(lower), Hash::from_hex(upper));
  EXPECT_EQ(Hash::from_hex(lower)->to_hex(), lower);
  // One digit short, one over, a whole byte over (66 digits, so an even count alone is not
  // enough), a non-hex digit in the last place, and nothing at all.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(66, 'a'),
                          std::string(63, 'a') + "g", std::string()}) {
    EXPECT_FALSE(Hash::from_hex(bad)) << bad;
  }
  EXPECT_FALSE(ids::from_hex(lower));
  EXPECT_TRUE(ids::from_hex(std::string(32, 'F')));
}

TEST(Hash, PrefixesAndShortForms) {
  Hash h = *Hash::from_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(h.to_hex_prefix(100), h.to_hex());
  EXPECT_EQ(h.to_hex_prefix(0), "");
  EXPECT_EQ(h.fmt_short(), "#0123456789ab");
  EXPECT_TRUE(h.matches_prefix(""));
  // The hash begins 01234, so this agrees for four digits and fails on the fifth, 4 against a.
  EXPECT_TRUE(h.matches_prefix("0123ab") == false);
  EXPECT_TRUE(h.matches_prefix("01234"));
  EXPECT_FALSE(h.matches_prefix("ABC"));
  EXPECT_FALSE(h.matches_prefix(h.to_hex() + "0"));
  ChangeId c = *ChangeId::from_hex("00112233445566778899aabbccddeeff");
  EXPECT_EQ(c.to_hex_prefix(8), "00112233");
  EXPECT_EQ(c.to_hex_prefix(99), c.to_hex());
  EXPECT_EQ(debug(NodeId::from(c.bytes)), "NodeId(00112233)");
}

TEST(Hash, SortUniqueOrdersBytewise) {
  Hash a, b;
  // Only the last byte differs, so an order that stopped short of byte 31 would see two equal
  // hashes.
  a.bytes[31] = 2;
  b.bytes[31] = 1;
  auto sorted = hash::sorted_unique({a, b, a, b});
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0], b);
  EXPECT_EQ(sorted[1], a);
}

// Lists in order, with repeats, two sorted runs joined (overlapping or not) and lists in no order
// all come out as a full sort would leave them.
TEST(Hash, SortUniqueOfEveryShapeOfListIsTheFullSort) {
  const auto h = [](std::uint8_t first, std::uint8_t last) {
    Hash x;
    x.bytes[0] = first;
    x.bytes[31] = last;
    return x;
  };
  // For example, 1 4 2 3 is two overlapping runs, while in 5 6 1 2 the second run belongs wholly
  // before the first. The last list falls into no two runs and holds h(1, 2) twice, so five
  // entries come out as four.
  const std::vector<std::vector<Hash>> lists = {
      {},
      {h(1, 0)},
      {h(1, 0), h(2, 0), h(3, 0)},
      {h(1, 0), h(1, 0), h(2, 0), h(2, 0)},
      {h(1, 0), h(4, 0), h(2, 0), h(3, 0)},
      {h(1, 0), h(3, 0), h(5, 0), h(1, 0), h(3, 0), h(4, 0)},
      {h(5, 0), h(6, 0), h(1, 0), h(2, 0)},
      {h(3, 0), h(2, 0), h(1, 0)},
      {h(1, 2), h(1, 1), h(2, 9), h(1, 2), h(0, 7)},
  };
  for (const auto& list : lists) {
    std::vector<Hash> expected = list;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(hash::sorted_unique(list), expected) << list.size();
    std::vector<Hash> sorted = list;
    // Sorting in place keeps repeats, so the result is held against the list itself and not the
    // shortened expected one.
    hash::sort_in_place(sorted);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    EXPECT_TRUE(std::is_permutation(sorted.begin(), sorted.end(), list.begin(), list.end()));
  }
}

// Ids are compared a word at a time: the order must still be that of the bytes (unsigned,
// first byte first) and equality that of every byte, wherever in the 32 the two differ.
TEST(Hash, ComparesAsItsBytes) {
  const std::vector<std::uint8_t> values = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
  for (std::size_t at : {0u, 1u, 7u, 8u, 15u, 16u, 24u, 30u, 31u}) {
    // 0x7f and 0x80 lie either side of the sign bit: compared as signed bytes, their order would
    // be reversed.
    for (std::uint8_t x : values) {
      for (std::uint8_t y : values) {
        Hash a, b;
        for (std::size_t i = 0; i < 32; ++i) a.bytes[i] = b.bytes[i] = static_cast<std::uint8_t>(0x5a ^ i);
        a.bytes[at] = x;
        b.bytes[at] = y;
        // A later byte that disagrees the other way must not decide.
        if (at + 1 < 32) {
          a.bytes[at + 1] = 0x00;
          b.bytes[at + 1] = 0xff;
          // With x 0x01 and y 0x7f, a gets 0xff here and b 0x00, yet a must still sort first. With
          // x equal to y there is no swap and this byte decides, so wholly equal ids arise only at
          // byte 31.
          if (x != y) std::swap(a.bytes[at + 1], b.bytes[at + 1]);
        }
        const int bytewise = std::memcmp(a.bytes.data(), b.bytes.data(), 32);
        const std::string label = "byte " + std::to_string(at) + ": " + std::to_string(x) + " vs " + std::to_string(y);
        EXPECT_EQ(a == b, bytewise == 0) << label;
        EXPECT_EQ(a != b, bytewise != 0) << label;
        EXPECT_EQ(a < b, bytewise < 0) << label;
        EXPECT_EQ(a > b, bytewise > 0) << label;
        EXPECT_EQ(a <= b, bytewise <= 0) << label;
      }
    }
  }
}

TEST(ObjectKind, NamesAreExact) {
  EXPECT_EQ(kind_from_name("blob"), ObjectKind::Blob);
  EXPECT_EQ(kind_from_name("receipt"), ObjectKind::Receipt);
  for (auto bad : {"Blob", "blobs", "", " blob"}) EXPECT_FALSE(kind_from_name(bad)) << bad;
  EXPECT_EQ(kind_debug_name(ObjectKind::Checkpoint), "Checkpoint");
}

TEST(ObjectId, HeaderAndGoldenIds) {
  Bytes h = hash::object_header(ObjectKind::Op, 5);
  // The length is given because the header ends in a NUL, which a view made from the bare literal
  // would drop.
  EXPECT_EQ(h, to_bytes(std::string_view("vek1 op 5\0", 10)));
  EXPECT_EQ(hash::object_header(ObjectKind::Change, 1234).size(), 17u);
  Bytes body = to_bytes("hello");
  Bytes whole = h;
  append(whole, body);
  EXPECT_EQ(hash::object_id(ObjectKind::Op, body), hash::blake3(whole));
  // The empty chunk and the blob of empty content have fixed names.
  EXPECT_EQ(hash::object_id(ObjectKind::Chunk, {}).to_hex(),
            "39e05016fc236c46cee60addddd697ff5d596c1e8b4febd430f5baf53741827a");
  Bytes empty_blob = {0xa3, 0x00, 0x01, 0x01, 0x00, 0x02, 0x80};
  EXPECT_EQ(hash::object_id(ObjectKind::Blob, empty_blob).to_hex(),
            "607e1f6f990dd1eda64120cfe7b5020f0f2637632d455efb3da59c4d8bad7c39");
}

TEST(Blake3, KnownDigestAndIncrementalAgree) {
  // BLAKE3 of the empty input.
  EXPECT_EQ(hash::blake3({}).to_hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  Bytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  hash::Hasher h;
  h.update(ByteView(data).first(12345));
  // The cut at 12345 falls 57 bytes into a 1024-byte BLAKE3 chunk, so the hasher must carry a
  // partly filled block between updates.
  h.update(ByteView(data).subspan(12345));
  EXPECT_EQ(h.finalize(), hash::blake3(data));
}

}  // namespace
}  // namespace vek
