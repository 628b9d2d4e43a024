// The head of a cached state file: what the writer puts before the body is what every reader
// takes back, and a head that promises more than the file holds is a miss, not a read past it.
#include <gtest/gtest.h>

#include <vector>

#include "core/flat/index_head.hpp"

namespace vek {
namespace {

Hash filled(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

TEST(IndexHead, WhatIsWrittenIsReadBack) {
  const Bytes body{1, 2, 3, 4, 5};
  const std::vector<std::vector<Hash>> head_sets{{}, {filled(7)}, {filled(1), filled(2), filled(3)}};
  for (const auto& heads : head_sets) {
    SCOPED_TRACE(heads.size());
    Bytes file = flat::encode_index_head(heads, body);
    // The count, little-endian, then the heads, then the body's check.
    ASSERT_EQ(file.size(), flat::index_heads_end(heads.size()) + 32);
    EXPECT_EQ(flat::decode_index_count(file), heads.size());
    EXPECT_EQ(file[0], heads.size());
    EXPECT_EQ(flat::decode_index_heads(ByteView(file).subspan(flat::kIndexCountSize), heads.size()), heads);
    file.insert(file.end(), body.begin(), body.end());
    auto head = flat::decode_index_head(file);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->heads, heads);
    EXPECT_EQ(head->check, hash::blake3(body));
    EXPECT_EQ(Bytes(head->body.begin(), head->body.end()), body);
  }
}

TEST(IndexHead, ShortOrOverpromisingHeadsAreMisses) {
  Bytes one = flat::encode_index_head(std::vector<Hash>{filled(9)}, {});
  Bytes huge_count = one;
  huge_count[3] = 0xff;  // a count far beyond the bytes there are
  struct Case {
    const char* name;
    Bytes file;
    bool decodes;
  };
  const std::vector<Case> cases{
      {"empty", {}, false},
      {"count cut short", {1, 0, 0}, false},
      {"heads cut short", Bytes(one.begin(), one.begin() + 20), false},
      {"check cut short", Bytes(one.begin(), one.end() - 1), false},
      {"count beyond the file", huge_count, false},
      {"empty body", one, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flat::decode_index_head(c.file).has_value(), c.decodes);
  }
}

}  // namespace
}  // namespace vek
