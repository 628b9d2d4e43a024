/*
 * Pins the exact text of the JSON writers, from quoting one string up to whole records. The record
 * writers are expected to use the same escaping as json_quote and to add no whitespace, with keys
 * in a fixed order. The comparisons are on full strings, so a change in spacing, key order or
 * escape form fails here.
 */
#include "core/portable/json.hpp"

#include <gtest/gtest.h>

namespace vek {
namespace {

using portable::json_quote;

// Repeats one byte, so the expected hex is simply its two digits 32 times over.
Hash hash_of(std::uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

TEST(JsonQuote, EscapesExactlyTheFixedSet) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\t\"\\", R"("\t\"\\")"},
      {"a\nb\rc", R"("a\nb\rc")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x08", R"("\u0008")"},  // backspace: the four-digit form, not \b
      {"\x0c", R"("\u000c")"},  // form feed likewise
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x1f", R"("\u001f")"},
      {" ", R"(" ")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

// A cut-off but so far valid sequence becomes one replacement: e2 82 gives one. Bytes that cannot
// belong together are replaced singly: in ed a0 80, a0 may not follow ed, so three come out. The
// byte that breaks a sequence is still read on its own, so the quote after f0 9f 98 is kept and
// escaped.
TEST(JsonQuote, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string_view fffd = "\xef\xbf\xbd";
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"a\xff" "b", "\"a" + std::string(fffd) + "b\""},
      {"\xc3", "\"" + std::string(fffd) + "\""},                       // cut short at the end
      {"\xc0\xaf", "\"" + std::string(fffd) + std::string(fffd) + "\""},  // overlong "/"
      {"\xed\xa0\x80", "\"" + std::string(fffd) + std::string(fffd) + std::string(fffd) + "\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"" + std::string(fffd) + std::string(fffd) + std::string(fffd) + std::string(fffd) + "\""},
      {"\xc3\xa9\xe9", "\"\xc3\xa9" + std::string(fffd) + "\""},
      {"\xe2\x82", "\"" + std::string(fffd) + "\""},      // one broken character, one U+FFFD
      {"\xe2\x82x", "\"" + std::string(fffd) + "x\""},
      {"\xf0\x9f\x98\"", "\"" + std::string(fffd) + "\\\"\""},
      {"\x80\x80", "\"" + std::string(fffd) + std::string(fffd) + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

TEST(JsonArray, JoinsWithoutWhitespace) {
  EXPECT_EQ(portable::json_array(std::vector<std::string>{}), "[]");
  // Items without a function are inserted as finished JSON, neither quoted nor escaped.
  EXPECT_EQ(portable::json_array(std::vector<std::string>{"1", "{\"a\":2}", "null"}), "[1,{\"a\":2},null]");
  std::vector<int> numbers = {3, 1};
  EXPECT_EQ(portable::json_array(numbers, [](int n) { return std::to_string(n); }), "[3,1]");

  std::vector<Hash> two = {hash_of(0xab), hash_of(0x01)};
  std::string ab, one;
  // The comma makes both appends one loop body, giving 64 digits for each hash.
  for (int i = 0; i < 32; ++i) ab += "ab", one += "01";
  EXPECT_EQ(portable::json_hashes(two), "[\"" + ab + "\",\"" + one + "\"]");
  EXPECT_EQ(portable::json_hashes({}), "[]");
  std::vector<std::string> texts = {"a b", "q\""};
  EXPECT_EQ(portable::json_texts(texts), R"(["a b","q\""])");
}

TEST(JsonItems, RecordsHaveTheirKeysInOrder) {
  EXPECT_EQ(portable::json_path_change("a\"b", *portable::change_kind_name(0)),
            R"({"path":"a\"b","status":"Added"})");

  ChangeId id = *ChangeId::from_hex("00112233445566778899aabbccddeeff");
  Hash h = hash_of(0x5c);
  std::string hex = h.to_hex();
  EXPECT_EQ(portable::json_id16(id.bytes), "\"00112233445566778899aabbccddeeff\"");
  // When a change id is given it is written alone and the hash is ignored; without one the hash
  // stands in.
  EXPECT_EQ(portable::json_state_change(h, id), "\"00112233445566778899aabbccddeeff\"");
  EXPECT_EQ(portable::json_state_change(h, std::nullopt), "\"" + hex + "\"");

  // The second path holds a real tab, which must come out as a backslash and a t.
  std::vector<std::string> paths = {"src/a.c", "tab\there"};
  EXPECT_EQ(portable::json_change_paths(h, id, paths),
            R"({"change_id":"00112233445566778899aabbccddeeff","hash":")" + hex +
                R"(","paths":["src/a.c","tab\there"]})");
  EXPECT_EQ(portable::json_change_paths(h, id, {}),
            R"({"change_id":"00112233445566778899aabbccddeeff","hash":")" + hex + R"(","paths":[]})");

  std::vector<Hash> heads = {h};
  EXPECT_EQ(portable::json_named_heads("main", heads), R"({"name":"main","heads":[")" + hex + R"("]})");
  // An empty name and an empty list still produce both keys.
  EXPECT_EQ(portable::json_named_heads("", {}), R"({"name":"","heads":[]})");
}

TEST(JsonItems, ChangeKindNames) {
  // The position in this array is the numeric code, so the order matters.
  const char* names[] = {"Added", "Modified", "Removed", "Renamed", "ModeChanged", "ConflictEdited", "Resolved"};
  for (std::uint8_t code = 0; code < 7; ++code) EXPECT_EQ(portable::change_kind_name(code), names[code]);
  // 7 is the first code past the table and 255 the largest a byte can hold; both yield no name.
  EXPECT_FALSE(portable::change_kind_name(7));
  EXPECT_FALSE(portable::change_kind_name(255));
}

}  // namespace
}  // namespace vek
