// The checkout journal's file: what is written reads back the same, and a file that is torn,
// extended or damaged is an error, never taken for a journal (or for none).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/repo/checkout_journal.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

using repo::CheckoutJournal;
using repo::JournalCarry;
using Kind = JournalCarry::Kind;

// `c` must be a hex digit, since the parsed result is dereferenced unchecked; '2' gives a hash
// whose hex form is 64 twos.
Hash hash_of(char c) { return *Hash::from_hex(std::string(64, c)); }

// Fills each field the tests rely on with values that are hard to store in a line-based text, so a
// lost or unescaped part shows up as an inequality.
CheckoutJournal full_journal() {
  CheckoutJournal j;
  j.from_op = hash_of('1');
  j.heads = {hash_of('2'), hash_of('3')};
  // The backslash and the newline must both be escaped in the file: written raw, "second line
  // --carry" would stand as a line of its own.
  j.description = "vek bookmark switch odd\\name\nsecond line --carry";
  j.bookmark = "odd\\name\nsecond line";
  // Keep and Remove entries go with a zero hash, the other kinds with a real one. The space,
  // newline and backslash in the paths must survive the round trip too.
  j.carried = {{Kind::Keep, Hash{}, "sub"},
               {Kind::Remove, Hash{}, "gone.txt"},
               {Kind::File, hash_of('4'), "dir/a file.txt"},
               {Kind::Executable, hash_of('5'), "run.sh"},
               {Kind::Symlink, hash_of('6'), "line\nbreak \\ link"}};
  return j;
}

TEST(CheckoutJournal, ReadsBackWhatWasWritten) {
  // `bookmark` and `carried` stay at their defaults here, so a journal without them has to compare
  // equal as well.
  CheckoutJournal bare;
  bare.from_op = hash_of('a');
  bare.heads = {hash_of('b')};
  bare.description = "vek checkout b";
  for (const CheckoutJournal& j : {bare, full_journal()}) {
    auto back = repo::decode_checkout_journal(repo::encode_checkout_journal(j));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, j);
  }
}

TEST(CheckoutJournal, DamagedFilesAreErrors) {
  const std::string good = repo::encode_checkout_journal(full_journal());
  const std::string from_line = "from " + hash_of('1').to_hex() + "\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // Cutting 4 characters takes off exactly the closing "end\n", leaving whole lines, so just the
  // missing end line can give the tear away. In the last case `\\t` is a backslash and a letter t,
  // not a tab.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"torn before its end line", good.substr(0, good.size() - 4)},
      {"torn inside a line", good.substr(0, good.size() / 2)},
      {"more after its end", good + "head " + hash_of('7').to_hex() + "\n"},
      {"another first line", "vek checkout journal 2\n" + good.substr(good.find('\n') + 1)},
      {"no heads", "vek checkout journal 1\n" + from_line + "description x\nend\n"},
      {"no from", "vek checkout journal 1\nhead " + hash_of('2').to_hex() + "\ndescription x\nend\n"},
      {"a short hash", "vek checkout journal 1\nfrom 1234\nhead " + hash_of('2').to_hex() + "\nend\n"},
      {"an unknown key", "vek checkout journal 1\n" + from_line + "head " + hash_of('2').to_hex() + "\nwhat x\nend\n"},
      {"an unknown carry kind",
       "vek checkout journal 1\n" + from_line + "head " + hash_of('2').to_hex() + "\ncarry pipe " + hash_of('4').to_hex() +
           " p\nend\n"},
      {"a carry without a path",
       "vek checkout journal 1\n" + from_line + "head " + hash_of('2').to_hex() + "\ncarry file " + hash_of('4').to_hex() +
           " \nend\n"},
      {"a bad escape", "vek checkout journal 1\n" + from_line + "head " + hash_of('2').to_hex() + "\ndescription a\\tb\nend\n"},
  };
  for (const auto& c : cases) {
    auto j = repo::decode_checkout_journal(c.text);
    EXPECT_FALSE(j) << c.name;
    // EXPECT_FALSE doesn't stop the test, so the error is read only when there is one.
    if (!j) {
      EXPECT_EQ(j.error().to_string(), "corrupt checkout journal") << c.name;
    }
  }
}

// Written, it is found and refuses the working-copy lock with the message naming the
// target; removed, it is gone and the lock is taken again.
TEST(CheckoutJournal, AJournalRefusesTheWorkingCopyUntilRemoved) {
  testing::TempDir dir;
  testing::EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  auto r = repo::init(dir.path() / "wc");
  ASSERT_TRUE(r) << r.error().to_string();
  // The result has two levels: the outer says whether reading worked, the inner whether a journal
  // exists. Having none is a success with an empty inner value.
  auto none = repo::read_checkout_journal(*r);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);

  const CheckoutJournal j = full_journal();
  ASSERT_TRUE(repo::write_checkout_journal(*r, j));
  auto found = repo::read_checkout_journal(*r);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, j);
  {
    auto lock = r->lock_working_copy();
    ASSERT_FALSE(lock);
    // Each head is shortened to 8 hex digits, here "22222222 33333333", and the description
    // appears unescaped, with its newline.
    EXPECT_EQ(lock.error().to_string(), "a checkout to " + hash_of('2').to_hex().substr(0, 8) + " " +
                                            hash_of('3').to_hex().substr(0, 8) + " (" + j.description +
                                            ") was interrupted; run `vek checkout --finish` to complete it");
  }
  {
    // With this flag set the lock is granted although the journal is still there. The block ends
    // this lock's lifetime before the lock is requested again below.
    r->finishing_checkout = true;
    auto lock = r->lock_working_copy();
    EXPECT_TRUE(lock) << lock.error().to_string();
    // Cleared so that the last lock can succeed only because the journal is gone.
    r->finishing_checkout = false;
  }
  ASSERT_TRUE(repo::remove_checkout_journal(*r));
  auto gone = repo::read_checkout_journal(*r);
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_FALSE(*gone);
  auto lock = r->lock_working_copy();
  EXPECT_TRUE(lock) << lock.error().to_string();
}

}  // namespace
}  // namespace vek
