// The commit road's texts and the storing of new changes.
#include <gtest/gtest.h>

#include "core/ops/commit/commit.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

TEST(CommitText, StoredMessageDropsTrailingWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"fix\n\n", "fix"},
      {"  lead kept \t\r\n", "  lead kept"},
      {"a\u3000", "a"},           // ideographic space
      {"a\u00a0\u2028", "a"},     // no-break space, line separator
      {"\n \n", ""},
      {"x\xff \n", "x\xff"},      // an invalid byte is not white space
      {"", ""},
  };
  // The expected side keeps its leading spaces and its invalid byte, so only the tail is cut, by
  // whole characters: the ideographic space takes three bytes in UTF-8 and none of them may stay
  // behind.
  for (const auto& c : cases) EXPECT_EQ(commit::stored_message(c.in), c.out) << c.in;
}

TEST(CommitText, BlankMessages) {
  EXPECT_TRUE(commit::is_blank(""));
  EXPECT_TRUE(commit::is_blank(" \n\t\r\n\u2003"));
  EXPECT_FALSE(commit::is_blank(" . "));
}

TEST(CommitText, OperationDescriptionQuotesTheMessageAsTyped) {
  EXPECT_EQ(commit::op_description("add \"x\"\n"), "vek commit -m \"add \\\"x\\\"\\n\"");
  EXPECT_EQ(commit::op_description(std::string("a\\b\r\t\0\x01", 7)), "vek commit -m \"a\\\\b\\r\\t\\0\\u{1}\"");
  EXPECT_EQ(commit::op_description("ünïcode"), "vek commit -m \"ünïcode\"");
}

TEST(CommitText, RefusalTexts) {
  EXPECT_EQ(commit::markers_left("src/a.txt"), "src/a.txt still contains conflict markers");
  EXPECT_EQ(commit::dependency_not_in_base(std::string(64, 'a')),
            "--depends-on " + std::string(64, 'a') + ": not in the working copy's base state");
  EXPECT_EQ(commit::kNoSigningKey, "core.sign is \"change\" but no secret key is available for author.key");
}

Change sample_change(const KeyId& author) {
  Change c;
  c.change_id = ChangeId::random();
  c.author = author;
  c.hlc = Hlc{1000, 0};
  c.message = "m";
  return c;
}

TEST(StoreChange, StoresUnsignedWithoutSigningAndRefusesSigningWithoutAKey) {
  testing::TempDir dir;
  auto repo = repo::init(dir.path());
  ASSERT_TRUE(repo) << repo.error().to_string();

  // With signing off, the id is the hash of the change's own encoding, so the test can compute it
  // without asking the store.
  Change plain = sample_change(KeyId{});
  auto id = commit::store_change(*repo, plain);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, hash::object_id(ObjectKind::Change, plain.encode()));
  EXPECT_TRUE(repo->store.read_object(*id));

  ASSERT_TRUE(repo->set_config("core.sign", "change"));
  Change mine = sample_change(KeyId{});
  mine.message = "signed please";
  auto refused = commit::store_change(*repo, mine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), commit::kNoSigningKey);
  // The refusal must come before anything is written. The id the change would have had is worked
  // out from its encoding and must not be found in the store.
  EXPECT_FALSE(repo->store.read_object(hash::object_id(ObjectKind::Change, mine.encode())));

  // Someone else's change (a rewrite) is stored unsigned and no key is looked for.
  KeyId other{};
  // One differing byte makes this author another key than the one used above. `core.sign` is still
  // "change" here, so success shows that the setting depends on who the author is.
  other.bytes[0] = 7;
  Change theirs = sample_change(other);
  EXPECT_TRUE(commit::store_change(*repo, theirs));
}

}  // namespace
}  // namespace vek
