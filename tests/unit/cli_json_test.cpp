// The hand-written JSON documents: generic writers and the shared records, key order and escaping.
#include <gtest/gtest.h>

#include "cli/display.hpp"
#include "cli/json.hpp"

namespace vek::cli {
namespace {

// Fills the whole hash with one byte, which makes its hex form easy to write out: 0xab gives "ab"
// 32 times.
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

TEST(CliJson, GenericWriters) {
  EXPECT_EQ(json_object({}), "{}");
  // Members keep the order given, with b before a, and values are inserted as ready-made JSON, so
  // 1 and true come out without quotes.
  EXPECT_EQ(json_object({{"b", "1"}, {"a", "true"}}), "{\"b\":1,\"a\":true}");
  EXPECT_EQ(json_array(std::vector<std::string>{}), "[]");
  EXPECT_EQ(json_array(std::vector<std::string>{"1", "\"x\""}), "[1,\"x\"]");
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(json_hashes(std::vector<Hash>{hash_of(0xab)}), "[\"" + ab + "\"]");
  EXPECT_EQ(json_paths(std::vector<std::string>{"a\"b\t", "bad\xff", "\x01"}),
            "[\"a\\\"b\\t\",\"bad\xef\xbf\xbd\",\"\\u0001\"]");
  EXPECT_EQ(json_opt_hash(std::nullopt), "null");
  EXPECT_EQ(json_opt_string(std::nullopt), "null");
  EXPECT_EQ(json_opt_string(std::string("x")), "\"x\"");
  EXPECT_EQ(json_opt_u64(std::nullopt), "null");
  // The largest 64-bit value must keep every digit; a detour through double would round it up to
  // 18446744073709551616.
  EXPECT_EQ(json_opt_u64(18446744073709551615ull), "18446744073709551615");
  std::string hex = "pre";
  // The digits are appended after the existing text, two per byte, so 0x0f keeps its leading zero.
  push_hex(hex, std::vector<std::uint8_t>{0x00, 0x0f, 0xff});
  EXPECT_EQ(hex, "pre000fff");
  auto items = quoted_hex_item(std::vector<Hash>{hash_of(0)});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], "\"" + std::string(64, '0') + "\"");
}

TEST(CliJson, OpRecords) {
  Op snap;
  snap.hlc.wall_ms = 1234;
  snap.command = "vek log (snapshot)";
  Op plain;
  plain.command = "vek commit -m \"x\"";
  // Both entries carry the same id, yet only the first is reported as current, so the flag follows
  // the position in the list and not the hash.
  std::vector<std::pair<Hash, Op>> ops{{hash_of(0), snap}, {hash_of(0), plain}};
  std::string z(64, '0');
  EXPECT_EQ(json_ops(ops), "[{\"id\":\"" + z +
                               "\",\"when_ms\":1234,\"command\":\"vek log (snapshot)\",\"snapshot\":true,\"current\":"
                               "true},{\"id\":\"" +
                               z + "\",\"when_ms\":0,\"command\":\"vek commit -m \\\"x\\\"\",\"snapshot\":false,"
                                   "\"current\":false}]");
  EXPECT_EQ(json_ops({}), "[]");
}

TEST(CliJson, SharedRecordsKeepKeyOrder) {
  std::string z(64, '0');
  // An absent count is written as null, which stays distinct from a real zero, as the behind count
  // of the next bookmark shows.
  EXPECT_EQ(json_bookmark("main", {}, true, std::nullopt, std::nullopt),
            "{\"name\":\"main\",\"heads\":[],\"current\":true,\"ahead\":null,\"behind\":null}");
  EXPECT_EQ(json_bookmark("b", {}, false, 2, 0), "{\"name\":\"b\",\"heads\":[],\"current\":false,\"ahead\":2,\"behind\":0}");
  EXPECT_EQ(delete_result_json("old", true, "deleted"),
            "{\"name\":\"old\",\"ok\":true,\"reason\":\"deleted\",\"state\":\"\"}");
  // A hash is passed in here too, but a refused push leaves the state empty; only the successful
  // one below prints it.
  EXPECT_EQ(push_result_json("m", false, "not a fast-forward", hash_of(0)),
            "{\"name\":\"m\",\"ok\":false,\"reason\":\"not a fast-forward\",\"state\":\"\"}");
  EXPECT_EQ(push_result_json("m", true, "ok", hash_of(0)),
            "{\"name\":\"m\",\"ok\":true,\"reason\":\"ok\",\"state\":\"" + z + "\"}");
  EXPECT_EQ(remote_json("origin", "https://h/r", std::nullopt, {}),
            "{\"name\":\"origin\",\"url\":\"https://h/r\",\"ca\":null,\"bookmarks\":[]}");
  // The pin argument is already JSON and goes in without quotes, while the path is quoted as a
  // string.
  EXPECT_EQ(subrepo_json("lib", "{}", std::nullopt, false, false, true, std::nullopt),
            "{\"path\":\"lib\",\"pin\":{},\"actual\":null,\"at_pin\":false,\"dirty\":false,\"committed\":true,"
            "\"url\":null}");
  // The change id prints as 32 hex digits and the hash as 64, so the two zero values differ in
  // length.
  EXPECT_EQ(blame_line_json(1, ChangeId{}, hash_of(0), 7, "Ada", 0),
            "{\"line\":1,\"change_id\":\"" + std::string(32, '0') + "\",\"hash\":\"" + z +
                "\",\"index\":7,\"author\":\"Ada\",\"when_ms\":0}");
  // Removed lines arrive as finished JSON records with their own line numbers, while added lines
  // are plain text that hunk_range_json quotes and escapes itself. Swapping the two lists would
  // give broken output.
  std::vector<std::string> removed{hunk_line_json(3, "old\n")};
  std::vector<std::string> added{"new\n"};
  std::string range = hunk_range_json(2, added, removed);
  EXPECT_EQ(range, "{\"base_line\":2,\"added\":[\"new\\n\"],\"removed\":[{\"line\":3,\"text\":\"old\\n\"}]}");
  // The range built above is embedded unchanged; escaping it a second time would turn the hunk
  // into a string.
  EXPECT_EQ(diff_file_json("a", "renamed", std::string("b"), std::vector<std::string>{range}),
            "{\"path\":\"a\",\"kind\":\"renamed\",\"from\":\"b\",\"hunks\":[" + range + "]}");
  EXPECT_EQ(show_file_json("a", "added", std::nullopt), "{\"path\":\"a\",\"kind\":\"added\",\"from\":null}");
  EXPECT_EQ(hunk_json(0, "p", "+x\n"), "{\"index\":0,\"path\":\"p\",\"text\":\"+x\\n\"}");
  EXPECT_EQ(fsck_problem_json(false, std::nullopt, "w"), "{\"severity\":\"warning\",\"object\":null,\"what\":\"w\"}");
  // The health number becomes a word: 2 gives fail and, in the next check, 0 gives ok.
  EXPECT_EQ(doctor_check_json("store", 2, "m", std::nullopt),
            "{\"area\":\"store\",\"health\":\"fail\",\"message\":\"m\",\"hint\":null}");
  EXPECT_EQ(doctor_check_json("store", 0, "m", std::string("h")),
            "{\"area\":\"store\",\"health\":\"ok\",\"message\":\"m\",\"hint\":\"h\"}");
  EXPECT_EQ(workspace_json(WorkspaceId{}, "/w", true, std::nullopt),
            "{\"id\":\"" + std::string(32, '0') + "\",\"path\":\"/w\",\"current\":true,\"working_copy\":null}");
  EXPECT_EQ(tag_json("v1", hash_of(0), {}, "msg", std::nullopt),
            "{\"name\":\"v1\",\"state\":\"" + z + "\",\"heads\":[],\"message\":\"msg\",\"signer\":null}");
  // An empty name or email stays an empty string and does not become null.
  EXPECT_EQ(policy_rule_json("main", std::vector<std::string>{identity_json(hash_of(0), "", "")}, 1, "signed", false),
            "{\"pattern\":\"main\",\"keys\":[{\"key\":\"" + z +
                "\",\"name\":\"\",\"email\":\"\"}],\"threshold\":1,\"require\":\"signed\",\"allow_conflicts\":false}");
  EXPECT_EQ(fetched_ref_json("main", {}, 3), "{\"name\":\"main\",\"heads\":[],\"new\":3}");
}

TEST(CliDisplay, ResolveAllStopsAtTheFirstFailure) {
  std::vector<std::string> asked;
  SpecifierResolver resolver = [&](std::string_view text) -> std::expected<Hash, Report> {
    // The text is logged before the outcome is decided, so a specifier that fails is recorded as
    // well.
    asked.emplace_back(text);
    if (text == "bad") return std::unexpected(Report::msg("no change bad"));
    // The hash is built from the length of the text, so "a" gives hash_of(1) and "bb" gives
    // hash_of(2), and the result reveals the order of the answers.
    return hash_of(static_cast<std::uint8_t>(text.size()));
  };
  auto ok = resolve_all({"a", "bb"}, resolver);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<Hash>{hash_of(1), hash_of(2)}));
  // Without this the log would still begin with the two specifiers of the first call.
  asked.clear();
  auto bad = resolve_all({"a", "bad", "c"}, resolver);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "no change bad");
  // The missing "c" proves that nothing is resolved after the failure.
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "bad"}));
  EXPECT_EQ(short_hash_tag({hash_of(0)}), std::vector<std::string>{"#000000000000"});
}

}  // namespace
}  // namespace vek::cli
