// The fields an edit keeps boxed (its replaced contents, its stored text) behave as plain
// optionals: a copy is a value of its own, equal to the original until one of them changes, and
// an edit compares and round-trips through its encoding as before.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/util/bytes.hpp"

namespace vek {
namespace {

Hash content(const std::string& text) { return hash::blake3(as_bytes(text)); }

TEST(UtilBoxedOptional, ReplacedContentsCopyAsValuesOfTheirOwn) {
  struct Case {
    const char* name;
    std::optional<Hash> old_content, new_content;
  };
  const Case cases[] = {
      {"added", std::nullopt, content("new")},
      {"removed", content("old"), std::nullopt},
      {"replaced", content("old"), content("new")},
      {"neither", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeId node = NodeId::random();
    const Edit made = Edit::replace(node, c.old_content, c.new_content);
    EXPECT_EQ(std::optional<Hash>(made.old_content), c.old_content);
    EXPECT_EQ(std::optional<Hash>(made.new_content), c.new_content);
    EXPECT_EQ(made.old_content.has_value(), c.old_content.has_value());

    Edit copy = made;
    EXPECT_EQ(copy, made);
    copy.new_content = content("other");
    copy.old_content = std::nullopt;
    EXPECT_EQ(std::optional<Hash>(made.new_content), c.new_content);  // the original keeps its own
    EXPECT_EQ(std::optional<Hash>(made.old_content), c.old_content);
    EXPECT_NE(copy, made);

    Edit assigned = Edit::replace(node, content("x"), content("y"));
    assigned = made;
    EXPECT_EQ(assigned, made);
    Edit moved = std::move(assigned);
    EXPECT_EQ(moved, made);

    Change change;
    change.edits = {made};
    auto back = Change::decode(change.encode(), objects::no_source());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->edits, change.edits);
  }
}

TEST(UtilBoxedOptional, AStoredTextIsComparedAndCopiedByValue) {
  Edit e = Edit::insert(NodeId::random(), Vertex::start(), Vertex::end(), Lines());
  const Edit without = e;
  e.stored_text = TextRef::blob_ref(TextForm::Raw, content("text"), 3);
  EXPECT_NE(e, without);
  Edit copy = e;
  ASSERT_TRUE(copy.stored_text);
  EXPECT_EQ(*copy.stored_text, *e.stored_text);
  copy.stored_text->line_count = 4;
  EXPECT_EQ(e.stored_text->line_count, 3u);
  copy.stored_text.reset();
  EXPECT_EQ(copy, without);
  EXPECT_TRUE(e.stored_text);
}

}  // namespace
}  // namespace vek
