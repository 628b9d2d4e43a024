// Small inserts held packed while a large change waits to be stored: only lines that their
// bytes alone give back are packed, and a packed change is written, counted and given back
// exactly as the same change with its lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change_fixtures.hpp"
#include "core/lines/packed_texts.hpp"
#include "core/objects/change_codec.hpp"
#include "core/objects/change_texts.hpp"
#include "core/objects/packed_inserts.hpp"

namespace vek {
namespace {

Lines slices(std::vector<std::string> parts) {
  std::vector<Bytes> b;
  for (const auto& p : parts) b.emplace_back(p.begin(), p.end());
  return Lines::from_slices(b);
}

TEST(PackedInserts, OnlyLinesTheirBytesGiveBackArePackable) {
  struct Case {
    std::string name;
    Lines lines;
    bool packable;
  };
  const std::vector<Case> cases = {
      {"cut after each newline", Lines::from_bytes(as_bytes(std::string("a\nb\n"))), true},
      {"a last line without one", Lines::from_bytes(as_bytes(std::string("a\r\nb"))), true},
      {"bytes of every value", Lines::from_bytes(as_bytes(std::string("\0\xff\n\x01", 4))), true},
      {"no lines", Lines(), false},
      {"a newline inside a line", slices({"a\nb", "\n"}), false},
      {"a line without one before the last", slices({"a", "b\n"}), false},
      {"an empty line", slices({"", "x\n"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(PackedTexts::packable(c.lines), c.packable) << c.name;
}

// Every kind of edit, many small inserts (some packable, some not) and a large one.
Change mixed_change() {
  Change c = testing::sample_change(3);
  for (std::uint32_t i = 0; i < 400; ++i) {
    NodeId node = testing::filled_node(static_cast<std::uint8_t>(i));
    node.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    std::string text;
    for (std::uint32_t k = 0; k < 5 + i % 40; ++k) text += "file " + std::to_string(i) + " line " + std::to_string(k) + "\n";
    if (i % 3 == 0) text += "no newline at the end";
    Lines lines = i % 7 == 0 ? slices({"joined\nhere", "\n"}) : Lines::from_bytes(as_bytes(text));
    c.edits.push_back(Edit::insert(node, Vertex::start(), Vertex::end(), std::move(lines)));
  }
  c.edits.push_back(Edit::insert(testing::filled_node(9), Vertex::start(), Vertex::end(), testing::numbered_lines(300)));
  return c;
}

struct Written {
  Bytes bytes;
  std::uint64_t size = 0;
  Bytes joined;
  std::vector<TextRef> refs;
};

Written write(const Change& c) {
  Written out;
  out.bytes = c.encode();
  auto stretches = objects::ChangeStretches::prepare(c, objects::hash_only_sink());
  if (!stretches) {
    ADD_FAILURE() << "not prepared";
    return out;
  }
  out.size = stretches->size();
  out.joined = stretches->joined();
  Bytes streamed;
  EXPECT_TRUE(stretches->write(
      [&](ByteView piece) {
        append(streamed, piece);
        return true;
      },
      &out.refs));
  EXPECT_TRUE(streamed == out.bytes);
  return out;
}

TEST(PackedInserts, APackedChangeIsWrittenAsTheSameChangeWithItsLines) {
  const Change plain = mixed_change();
  Change packed = plain;
  // From the middle on, as a build packs a batch at a time.
  objects::pack_inserts(packed.edits, 5);
  std::size_t n_packed = 0;
  for (std::size_t i = 0; i < packed.edits.size(); ++i) {
    const Edit& e = packed.edits[i];
    if (!e.packed) continue;
    ++n_packed;
    EXPECT_GE(i, 5u);
    EXPECT_EQ(e.lines.len(), 0u);
    EXPECT_TRUE(PackedTexts::packable(plain.edits[i].lines));
    EXPECT_FALSE(objects::is_large_insert(plain.edits[i], 3));
  }
  EXPECT_GT(n_packed, 300u);
  EXPECT_EQ(packed.edits, plain.edits);  // packed lines compare as the lines they give back

  const Written want = write(plain), got = write(packed);
  EXPECT_TRUE(got.bytes == want.bytes);
  EXPECT_EQ(got.size, want.bytes.size());
  EXPECT_TRUE(got.joined == want.bytes);
  EXPECT_EQ(got.refs, want.refs);

  objects::unpack_inserts(packed.edits);
  for (std::size_t i = 0; i < packed.edits.size(); ++i) {
    EXPECT_FALSE(packed.edits[i].packed);
    ASSERT_EQ(packed.edits[i].lines.len(), plain.edits[i].lines.len());
    for (std::size_t k = 0; k < plain.edits[i].lines.len(); ++k)
      EXPECT_TRUE(std::ranges::equal(packed.edits[i].lines.line(k), plain.edits[i].lines.line(k)));
  }
  EXPECT_TRUE(packed.encode() == want.bytes);
}

}  // namespace
}  // namespace vek
