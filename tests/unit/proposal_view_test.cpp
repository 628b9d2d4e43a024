// What the proposal commands print from a hub's document, in plain output: every row of show,
// the sorted compact JSON, and the lines of seal and land.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/proposal_view.hpp"
#include "cli/ui/output_mode.hpp"

namespace vek::cli {
namespace {

// Each test runs with the output mode set to plain, so the expected strings can be compared byte
// for byte. TearDown sets fixed values instead of putting back whatever mode was there before.
class ProposalView : public ::testing::Test {
 protected:
  void SetUp() override { ui::set_mode_for_tests({.plain = true, .glyphs = false}); }
  void TearDown() override { ui::set_mode_for_tests({.plain = false, .glyphs = false}); }

  // Parses with the client's own parser. A helper that returns a value cannot use ASSERT_, so a
  // parse failure is recorded and the test goes on with a null document.
  static proposal::Json doc(std::string_view text) {
    auto d = proposal::parse_answer(text);
    EXPECT_TRUE(d.has_value()) << d.error().to_string();
    return d ? *d : proposal::Json();
  }
};

// One repeated byte makes the hex predictable: 0xab gives "abab...", whose 12-digit short form is
// "abababababab".
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

TEST_F(ProposalView, ShowEveryRow) {
  const std::string full = hash_of(0xab).to_hex();
  const auto d = doc(R"({"number":42,"title":"Faster status","state":"open","target":"main","author":"ada",
    "changes":[{"hash":")" + full + R"(","message":"first line\r\nbody"},{"hash":"abc","message":"short hash"},{"hash":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
               {"message":"no hash"},{"hash":")" + full + R"("},7],
    "conflicted":true,"blockers":["needs review",3],
    "approvals":[{"account":"bob","sealed":true},{"account":"eve","sealed":"yes"},{"sealed":true}]})");
  // The count is 6 because the bare 7 is an entry too, and it prints as a row with both parts
  // empty. Hashes are cut to 12 characters, not bytes, so the accented one keeps 24 bytes; "abc"
  // is not padded. Messages stop before the \r\n. Only a JSON true counts as sealed, so "yes"
  // shows as pending.
  EXPECT_EQ(proposal_text(d),
            "* Proposal #42 Faster status\n"
            "  state    open\n"
            "  target   main\n"
            "  author   ada\n"
            "  changes  6\n"
            "  abababababab first line\n"
            "  abc short hash\n"
            "  " + std::string("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9") + " \n"
            "   no hash\n"
            "  abababababab \n"
            "   \n"
            "landing would carry conflicts\n"
            "  blocked: needs review\n"
            "  blocked: \n"
            "  * approved bob\n"
            "  pending seal eve\n"
            "  * approved \n");
}

TEST_F(ProposalView, ShowOfAnEmptyOrOddDocument) {
  const std::string empty_rows =
      "* Proposal #0 \n"
      "  state    \n"
      "  target   \n"
      "  author   \n"
      "  changes  0\n";
  // A field of the wrong type reads like an absent one: 1.5 gives #0, an object for changes gives
  // 0, and neither the number 1 nor the string "x" adds a row.
  for (const char* text : {"{}", "[]", "null", R"({"number":1.5,"changes":{},"conflicted":1,"blockers":"x"})"})
    EXPECT_EQ(proposal_text(doc(text)), empty_rows) << text;
}

TEST_F(ProposalView, ShowEscapesTheHubsTexts) {
  // The parser decodes these escapes into real control bytes, so the checks below depend on
  // proposal_text to keep them out of the terminal.
  const auto d = doc(R"({"title":"\u001b[2Jgone","author":"a\nb","changes":[{"hash":"\u001b]0;x","message":"m\u0007"}]})");
  const std::string text = proposal_text(d);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_EQ(text.find("a\nb"), std::string::npos) << text;
}

TEST_F(ProposalView, JsonSortedAndCompact) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({ "title" : "T", "number": 3, "author":"a", "changes":[ {"message":"m","hash":"h"} ] })",
       R"({"author":"a","changes":[{"hash":"h","message":"m"}],"number":3,"title":"T"})"},
      {R"({"b":{"z":null,"a":[true,false]},"A":-7,"a":18446744073709551615})",
       R"({"A":-7,"a":18446744073709551615,"b":{"a":[true,false],"z":null}})"},
      {R"([1.5, 2.0, 1e300, -0.25, 0])", "[1.5,2.0,1e+300,-0.25,0]"},
      {R"({"s":"\u00e9\"\\\/\b\u0001\n"})", "{\"s\":\"\xc3\xa9\\\"\\\\/\\u0008\\u0001\\n\"}"},
      {"null", "null"},
      {R"("text")", R"("text")"},
  };
  for (const Case& c : cases) EXPECT_EQ(proposal_json(doc(c.in)), c.out) << c.in;
  // What it writes reads back as the same document.
  for (const Case& c : cases) EXPECT_EQ(doc(proposal_json(doc(c.in))), doc(c.in)) << c.in;
}

TEST_F(ProposalView, SealAndLandLines) {
  // Only a count of 1 takes the singular; 0 is plural.
  EXPECT_EQ(sealed_line(1, "origin"), "* Sealed 1 change of the proposal and pushed the seal to origin\n");
  EXPECT_EQ(sealed_line(4097, "hub"), "* Sealed 4097 changes of the proposal and pushed the seal to hub\n");
  EXPECT_EQ(sealed_line(0, "hub"), "* Sealed 0 changes of the proposal and pushed the seal to hub\n");
  const std::vector<Hash> hashes = {hash_of(1), hash_of(2)};
  // The hashes appear in the order given, at full length.
  EXPECT_EQ(sealed_json(hashes),
            "{\"sealed\":[\"" + hash_of(1).to_hex() + "\",\"" + hash_of(2).to_hex() + "\"],\"pushed\":true}");
  EXPECT_EQ(change_line(hash_of(0xcd), "subject\nbody"), "  cdcdcdcdcdcd subject\n");
  // An empty message still leaves the space after the hash.
  EXPECT_EQ(change_line(hash_of(0xcd), ""), "  cdcdcdcdcdcd \n");
  EXPECT_EQ(landed_line("origin", "main", true, ""), "* Pushed origin/main - landed proposal\n");
  // The last argument is the reason, printed when the push was refused.
  EXPECT_EQ(landed_line("origin", "main", false, "not a fast-forward"), "Rejected origin/main - not a fast-forward\n");
}

}  // namespace
}  // namespace vek::cli
