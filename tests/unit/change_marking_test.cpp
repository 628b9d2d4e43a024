// The change reading of garbage collection: lines checked in place, never accepting what the
// full decoder refuses.
#include <gtest/gtest.h>

#include "change_fixtures.hpp"
#include "core/objects/change_marking.hpp"
#include "core/objects/text_blob.hpp"

namespace vek {
namespace {

template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

// Whether the full decoder accepts `bytes` (text blobs answered with empty lines, as the
// streamed decoder answers them).
bool full_accepts(ByteView bytes) {
  std::vector<TextRef> refs;
  return Change::decode(bytes, objects::recording_source(refs)).has_value();
}

TEST(ChangeMarking, ReadsWhatTheStreamedDecoderReads) {
  for (std::uint32_t version : {1u, 2u, 3u}) {
    Change c = testing::sample_change(version);
    auto [bytes, items] = c.encode_collecting_texts();
    const Hash own = hash::object_id(ObjectKind::Change, bytes);
    auto checked = objects::decode_checked_streamed(bytes, own);
    auto streamed = Change::decode_streamed(bytes, own);
    ASSERT_TRUE(checked) << error_text(checked);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(checked->change, streamed->change);
    EXPECT_EQ(checked->texts, streamed->texts);
    EXPECT_EQ(checked->change.deps, c.deps);
    EXPECT_EQ(checked->change.author, c.author);
  }
}

// An inline line list whose items are not all canonical byte strings: the streamed decoder
// passes over them, the full decoder refuses them, and so must the marking read.
TEST(ChangeMarking, RefusesLineItemsTheFullDecoderRefuses) {
  Change c = testing::sample_change(1);
  const Bytes bytes = c.encode();
  auto streamed = Change::decode_streamed(bytes, Hash{});
  ASSERT_TRUE(streamed);
  ASSERT_FALSE(streamed->texts.empty());
  const TextRef first = streamed->texts[0];
  // The first line's head, just after the list's one-byte head (a few lines each).
  const std::size_t at = first.start + 1;
  ASSERT_EQ(bytes[at] >> 5, cbor::kBytes);
  const std::uint8_t len = bytes[at] & 31;
  ASSERT_LT(len, 24);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> head;  // in place of the line's one-byte head
  };
  const std::vector<Case> cases = {
      {"text string", {static_cast<std::uint8_t>(0x60 | len)}},
      {"non-canonical length", {0x58, len}},
      {"indefinite length", {0x5f}},
      {"null", {0xf6}},
      {"float", {0xfb}},
      {"unsigned integer", {0x00}},
      {"array", {0x80}},
  };
  for (const Case& k : cases) {
    Bytes m(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    m.insert(m.end(), k.head.begin(), k.head.end());
    m.insert(m.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at) + 1, bytes.end());
    EXPECT_FALSE(full_accepts(m)) << k.what;
    EXPECT_FALSE(objects::decode_checked_streamed(m, Hash{})) << k.what;
  }
}

// Every byte of a change changed a few ways: the marking read accepts exactly what the full
// decoder accepts.
TEST(ChangeMarking, AcceptsExactlyWhatTheFullDecoderAccepts) {
  for (std::uint32_t version : {1u, 3u}) {
    auto [bytes, items] = testing::sample_change(version).encode_collecting_texts();
    std::size_t refused = 0, accepted = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      for (std::uint8_t to : {std::uint8_t(bytes[i] ^ 0x20), std::uint8_t(bytes[i] ^ 0x40), std::uint8_t(bytes[i] ^ 0x01),
                              std::uint8_t(bytes[i] + 1), std::uint8_t(0x5f), std::uint8_t(0xf6), std::uint8_t(0x60)}) {
        Bytes m = bytes;
        m[i] = to;
        const bool full = full_accepts(m);
        (full ? accepted : refused) += 1;
        EXPECT_EQ(objects::decode_checked_streamed(m, Hash{}).has_value(), full)
            << "version " << version << ", byte " << i << " to " << int(to);
      }
      // Cut short there.
      Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(i));
      EXPECT_EQ(objects::decode_checked_streamed(cut, Hash{}).has_value(), full_accepts(cut)) << "cut at " << i;
    }
    // The sweep reaches both sides (most changed bytes inside a line's text still decode).
    EXPECT_GT(refused, 1000u);
    EXPECT_GT(accepted, 1000u);
  }
}

}  // namespace
}  // namespace vek
