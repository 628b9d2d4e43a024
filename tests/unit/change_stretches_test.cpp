// A change encoded a stretch at a time: the same bytes as the whole encoding, the same text
// blobs handed to the store, and the inserts' places noted as a reader of the bytes notes them.
#include <gtest/gtest.h>

#include <string>

#include "change_fixtures.hpp"
#include "core/objects/change_codec.hpp"
#include "core/objects/change_texts.hpp"

namespace vek {
namespace {

// Inline inserts enough to fill several stretches, beside the sample's every kind of edit.
Change large_change() {
  Change c = testing::sample_change(3);
  for (std::uint32_t i = 0; i < 3000; ++i) {
    NodeId node;
    node.bytes.fill(static_cast<std::uint8_t>(i));
    node.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    std::string text;
    for (int k = 0; k < 20; ++k) text += "file " + std::to_string(i) + " line " + std::to_string(k) + " ............\n";
    c.edits.push_back(Edit::insert(node, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(text))));
  }
  return c;
}

struct Case {
  std::string name;
  Change change;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (std::uint32_t version : {1u, 2u, 3u}) out.push_back({"sample v" + std::to_string(version), testing::sample_change(version)});
  Change ahead = testing::sample_change(3);
  ahead.edits[6].stored_text = objects::text_blob_of(ahead.edits[6].lines, 3).second;
  ahead.edits[6].lines = Lines();
  out.push_back({"a text stored ahead", std::move(ahead)});
  out.push_back({"several stretches", large_change()});
  return out;
}

TEST(ChangeStretches, TheSameBytesTextsAndInsertPlacesAsTheWholeEncoding) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto [bytes, items] = c.change.encode_collecting_texts();
    std::vector<TextBlobItem> handed;
    auto stretches = objects::ChangeStretches::prepare(c.change, objects::collecting_sink(handed));
    ASSERT_TRUE(stretches);
    EXPECT_EQ(stretches->size(), bytes.size());
    ASSERT_EQ(handed.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(handed[i].content == items[i].content);
    EXPECT_TRUE(stretches->joined() == bytes);

    Bytes joined;
    std::size_t pieces = 0, largest = 0;
    std::vector<TextRef> noted;
    ASSERT_TRUE(stretches->write(
        [&](ByteView piece) {
          append(joined, piece);
          ++pieces;
          largest = std::max(largest, piece.size());
          return true;
        },
        &noted));
    EXPECT_TRUE(joined == bytes);
    EXPECT_LE(largest, std::size_t{1} << 21);
    if (bytes.size() > (std::size_t{3} << 20)) {
      EXPECT_GE(pieces, 3u);
    }

    // A reader of the stored bytes names the change's own hash where the writer had none yet.
    const Hash own = hash::object_id(ObjectKind::Change, bytes);
    for (TextRef& t : noted)
      if (t.kind == TextRef::Kind::Inline) t.hash = own;
    auto read = objects::insert_text_refs(bytes, own);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(noted, *read);
  }
}

TEST(ChangeStretches, AStoppedSinkOrWriterStopsThem) {
  const Change c = large_change();
  EXPECT_FALSE(objects::ChangeStretches::prepare(c, [](std::span<TextBlobItem>) { return false; }));
  auto stretches = objects::ChangeStretches::prepare(c, objects::hash_only_sink());
  ASSERT_TRUE(stretches);
  std::size_t calls = 0;
  EXPECT_FALSE(stretches->write([&](ByteView) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace vek
