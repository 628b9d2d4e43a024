// The proposal client without a hub: proposal URLs, the caps on the hub's answer, the readers
// of its document, seal groups and the order of land's checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ops/proposal/document.hpp"
#include "core/ops/proposal/land.hpp"
#include "core/ops/proposal/proposal_url.hpp"
#include "core/ops/proposal/seal.hpp"

namespace vek::proposal {
namespace {

// One repeated byte makes hashes that are easy to tell apart in the tables below.
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

std::string hex_of(std::uint8_t b) { return hash_of(b).to_hex(); }

// A parse failure is recorded but does not stop the test: the caller goes on with a null document,
// which reads as having no fields.
Json parsed(std::string_view text) {
  auto doc = parse_answer(text);
  EXPECT_TRUE(doc.has_value()) << doc.error().to_string();
  return doc ? *doc : Json();
}

TEST(ProposalUrl, WebAndApiForms) {
  struct Case {
    std::string url, api, repo;
  };
  const Case cases[] = {
      {"https://hub.example/team/proj/proposal/7", "https://hub.example/api/v1/repos/team/proj/proposals/7",
       "https://hub.example/team/proj"},
      {"https://hub.example/team/proj/proposal/7//", "https://hub.example/api/v1/repos/team/proj/proposals/7",
       "https://hub.example/team/proj"},
      // The last "/proposal/" splits: a repository may be called "proposal".
      {"http://h/a/proposal/x/b/proposal/3", "http://h/a/proposal/api/v1/repos/x/b/proposals/3",
       "http://h/a/proposal/x/b"},
      // N need not be a number and is taken as it is.
      {"https://h/o/n/proposal/latest", "https://h/api/v1/repos/o/n/proposals/latest", "https://h/o/n"},
      {"https://h/base/api/v1/repos/o/n/proposals/9/", "https://h/base/api/v1/repos/o/n/proposals/9",
       "https://h/base/o/n"},
      {"https://h/api/v1/repos/o", "https://h/api/v1/repos/o", "https://h/o/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_url(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().to_string();
    EXPECT_EQ(u->api_url, c.api);
    EXPECT_EQ(u->repo_url, c.repo);
  }
}

TEST(ProposalUrl, Refusals) {
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"https://hub.example/team/proj/7/", "https://hub.example/team/proj/7 is not a proposal URL (…/OWNER/NAME/proposal/N)"},
      {"http://proposal/1", "http://proposal/1 is not a proposal URL"},
      {"https://proposal/7/", "https://proposal/7 is not a proposal URL"},
      // Only a hub over http(s): a path or another scheme would reach this machine's files.
      {"/srv/repos/o/n/proposal/1", "/srv/repos/o/n/proposal/1 is not a proposal URL: a hub is reached over http:// or https://"},
      {"file:///srv/api/v1/repos/o/n", "file:///srv/api/v1/repos/o/n is not a proposal URL: a hub is reached over http:// or https://"},
      {"HTTPS://h/o/n/proposal/1", "HTTPS://h/o/n/proposal/1 is not a proposal URL: a hub is reached over http:// or https://"},
      // Credentials in the URL are not repeated in messages.
      {"https://me:secret@h/o/n/7", "https://h/o/n/7 is not a proposal URL (…/OWNER/NAME/proposal/N)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_url(c.url);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().to_string(), c.error);
  }
}

TEST(ProposalAnswer, NotJsonOrBeyondTheCaps) {
  // One level more than allowed, and closed properly, so that depth is the only thing wrong with
  // it.
  const std::string deep = std::string(kMaxAnswerDepth + 1, '[') + std::string(kMaxAnswerDepth + 1, ']');
  // The two quotes put the body two bytes over the cap. It would otherwise be a valid JSON string.
  const std::string huge = "\"" + std::string(kMaxAnswerBytes, 'a') + "\"";
  struct Case {
    // Only the start is compared, because the text after it can be the JSON parser's own wording.
    std::string body, starts;
  };
  const Case cases[] = {
      {"<html>oops</html>", "the hub did not answer with JSON: "},
      {"{\"number\":1} trailing", "the hub did not answer with JSON: "},
      {"", "the hub did not answer with JSON: "},
      {"{\"a\":", "the hub did not answer with JSON: "},
      {deep, "the hub did not answer with JSON: the answer nests deeper than 64 levels"},
      {huge, "the hub did not answer with JSON: the answer is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto doc = parse_answer(c.body);
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().to_string().starts_with(c.starts)) << doc.error().to_string();
  }
  // The parser's quote of the hub's bytes reaches a terminal escaped.
  auto controls = parse_answer("\x1b[31m");
  ASSERT_FALSE(controls.has_value());
  EXPECT_EQ(controls.error().to_string().find('\x1b'), std::string::npos) << controls.error().to_string();

  // At the caps, and with brackets inside strings, the answer still reads.
  const std::string at_cap = std::string(kMaxAnswerDepth, '[') + std::string(kMaxAnswerDepth, ']');
  EXPECT_TRUE(parse_answer(at_cap).has_value());
  // 200 brackets are far beyond the 64 levels, but they sit inside a string, and the escaped quote
  // does not end it. The real depth is 1.
  EXPECT_TRUE(parse_answer("{\"t\":\"" + std::string(200, '[') + "\\\"[\"}").has_value());
  EXPECT_TRUE(parse_answer(" {\"a\":1}\n\t ").has_value());
  // A bare null is valid JSON, so the result holds a value and that value is null; this is not an
  // error.
  EXPECT_TRUE(parse_answer("null")->is_null());
}

TEST(ProposalAnswer, NestingDepth) {
  struct Case {
    std::string body;
    std::size_t depth;
  };
  // Brackets in strings do not count, and an escaped quote keeps the string open. Closing brackets
  // without a partner do not take the count below zero, so "]]][" still reaches 1.
  const Case cases[] = {
      {"1", 0}, {"[]", 1}, {"[{},[[]]]", 3}, {"{\"a\":\"[[[\"}", 1}, {"\"\\\"[[\"", 0}, {"]]][", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(nesting_depth(c.body, 100), c.depth) << c.body;
  // Counting stops just past the limit.
  EXPECT_EQ(nesting_depth(std::string(1000, '['), 10), 11u);
}

TEST(ProposalDocument, FieldsReadAsTheirDefaults) {
  const Json doc = parsed(R"({"number":12,"title":"T","state":"open","landable":true,"conflicted":"yes",
      "changes":{"hash":"x"},"blockers":["a",3,null,"b"]})");
  EXPECT_EQ(integer_field(doc, "number"), 12);
  EXPECT_EQ(text_field(doc, "title"), "T");
  EXPECT_EQ(text_field(doc, "number"), "");  // another type
  EXPECT_EQ(text_field(doc, "author"), "");  // missing
  EXPECT_TRUE(bool_field(doc, "landable"));
  // The text "yes" is not a JSON boolean, so it reads as false and is not converted.
  EXPECT_FALSE(bool_field(doc, "conflicted"));
  EXPECT_TRUE(array_field(doc, "changes").empty());
  // Entries that are not text are skipped, and the rest keep their order.
  EXPECT_EQ(json_strings(array_field(doc, "blockers")), (std::vector<std::string>{"a", "b"}));

  struct Number {
    std::string text;
    std::int64_t value;
  };
  // Only JSON integers that fit in 64 signed bits are read. The value one above the maximum gives
  // 0 and does not wrap to a negative number, and 1e3 gives 0 because JSON parsing treats it as a
  // floating-point number.
  const Number numbers[] = {
      {"-3", -3}, {"7.5", 0}, {"9223372036854775807", 9223372036854775807LL}, {"9223372036854775808", 0},
      {"1e3", 0}, {"\"4\"", 0},
  };
  for (const Number& n : numbers) EXPECT_EQ(integer_field(parsed("{\"number\":" + n.text + "}"), "number"), n.value) << n.text;

  // A top-level value that is not an object has no fields.
  for (const char* other : {"[]", "null", "\"open\"", "5"}) {
    const Json d = parsed(other);
    EXPECT_EQ(integer_field(d, "number"), 0) << other;
    EXPECT_EQ(text_field(d, "state"), "") << other;
    EXPECT_TRUE(array_field(d, "changes").empty()) << other;
  }
}

TEST(ProposalDocument, HashReaders) {
  // The byte 0xab is used because its hex digits are letters; with 01 upper case would change
  // nothing. The cast to unsigned char is needed because toupper is undefined for negative values.
  const std::string upper = [] {
    std::string s = hex_of(0xab);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Only the first, sixth and seventh entries can be read. The others are too short, a number, a
  // bare string, an object without a hash, and one two digits too long. Bad entries are skipped
  // without an error, and the repeated hash is kept.
  const Json changes = parsed("[{\"hash\":\"" + hex_of(1) + "\"},{\"hash\":\"abc\"},{\"hash\":5},\"" + hex_of(2) +
                              "\",{\"message\":\"m\"},{\"hash\":\"" + upper + "\"},{\"hash\":\"" + hex_of(1) +
                              "\"},{\"hash\":\"" + hex_of(3) + "00\"}]");
  EXPECT_EQ(json_hashes(changes), (std::vector<Hash>{hash_of(1), hash_of(0xab), hash_of(1)}));
  // The opposite shape from above: here the hashes are bare strings, and an object with a hash
  // field is skipped.
  const Json heads = parsed("[\"" + hex_of(4) + "\",{\"hash\":\"" + hex_of(5) + "\"},\"zz\",\"" + upper + "\",7]");
  EXPECT_EQ(parse_hashes(heads), (std::vector<Hash>{hash_of(4), hash_of(0xab)}));
  EXPECT_TRUE(json_hashes(parsed("{}")).empty());
  EXPECT_TRUE(parse_hashes(parsed("\"" + hex_of(4) + "\"")).empty());
}

TEST(ProposalSeal, GroupsOfAtMostTheLimit) {
  std::vector<Hash> hashes;
  // 251 does not divide 4096, so the group boundary shows: the entry at 4096 holds 80 while the
  // one at 0 holds 0. A second group that started again from the beginning would be noticed.
  for (int i = 0; i < 4097; ++i) hashes.push_back(hash_of(static_cast<std::uint8_t>(i % 251)));
  struct Case {
    std::size_t count;
    std::vector<std::size_t> sizes;
  };
  // 4096 is the default limit. One hash more opens a second group, and no hashes give no groups
  // instead of one empty group.
  const Case cases[] = {{1, {1}}, {4096, {4096}}, {4097, {4096, 1}}, {0, {}}};
  for (const Case& c : cases) {
    const auto groups = seal_groups(std::span(hashes).first(c.count));
    std::vector<std::size_t> sizes;
    std::vector<Hash> joined;
    for (const auto& g : groups) {
      sizes.push_back(g.size());
      joined.insert(joined.end(), g.begin(), g.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.count;
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), hashes.begin(), hashes.begin() + c.count)) << c.count;
  }
  // Five hashes in groups of two make 2, 2 and 1.
  EXPECT_EQ(seal_groups(std::span(hashes).first(5), 2).size(), 3u);

  // A missing list, a list without a readable hash, a document that is not an object and a list of
  // the wrong type all end in the same message.
  const Json none[] = {parsed("{}"), parsed("{\"changes\":[{\"hash\":\"short\"}]}"), parsed("[]"),
                       parsed("{\"changes\":\"" + hex_of(1) + "\"}")};
  for (const Json& d : none) {
    auto got = changes_to_seal(d);
    ASSERT_FALSE(got.has_value()) << d.dump();
    EXPECT_EQ(got.error().to_string(), "the proposal has no changes to seal");
  }
  auto dup = changes_to_seal(parsed("{\"changes\":[{\"hash\":\"" + hex_of(1) + "\"},{\"hash\":\"" + hex_of(1) + "\"}]}"));
  ASSERT_TRUE(dup.has_value());
  // A change listed twice is passed on twice; duplicates are not removed at this stage.
  EXPECT_EQ(dup->size(), 2u);
}

TEST(ProposalLand, ChecksInOrderAndWhatForceSkips) {
  const std::string heads = "[\"" + hex_of(9) + "\"]";
  struct Case {
    std::string doc;
    bool force;
    std::string error;  // empty: the plan is made
  };
  // The checks run in the order state, landable, projected heads, and the first failure is the one
  // reported: the merged proposal also has a blocker, but only its state is named. Force skips the
  // first two checks, never the third, because without projected heads there is nothing to land. A
  // missing state reads as empty text, which leaves the gap in "is , not open". The text "true"
  // does not count as landable, and a blocker that is not text is left out of the list.
  const Case cases[] = {
      {R"({"state":"merged","landable":false,"blockers":["x"]})", false,
       "the proposal is merged, not open (use --force to land anyway)"},
      {R"({"landable":true,"projected_heads":)" + heads + "}", false,
       "the proposal is , not open (use --force to land anyway)"},
      {R"({"state":"Open","landable":true,"projected_heads":)" + heads + "}", false,
       "the proposal is Open, not open (use --force to land anyway)"},
      {R"({"state":"open","landable":false,"blockers":["needs review",1,"ci red"]})", false,
       "the hub says the proposal cannot land yet: needs review; ci red (use --force to land anyway)"},
      {R"({"state":"open","landable":"true"})", false,
       "the hub says the proposal cannot land yet:  (use --force to land anyway)"},
      {R"({"state":"open","landable":true})", false,
       "the hub has not computed the projected state yet; try again shortly"},
      {R"({"state":"open","landable":true,"projected_heads":["nope"]})", false,
       "the hub has not computed the projected state yet; try again shortly"},
      {R"({"state":"closed","landable":false})", true,
       "the hub has not computed the projected state yet; try again shortly"},
      {"[]", false, "the proposal is , not open (use --force to land anyway)"},
      {R"({"state":"open","landable":true,"target":"main","projected_heads":)" + heads + "}", false, ""},
      {R"({"state":"closed","landable":false,"target":"main","projected_heads":)" + heads + "}", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc + (c.force ? " --force" : ""));
    auto plan = plan_land(parsed(c.doc), c.force);
    if (c.error.empty()) {
      ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
      EXPECT_EQ(plan->target, "main");
      EXPECT_EQ(plan->projected_heads, std::vector<Hash>{hash_of(9)});
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().to_string(), c.error);
    }
  }
}

TEST(ProposalLand, ProjectionMustKeepTargetHeadsAndChanges) {
  // Every current head of the target and every change of the proposal has to be in this set.
  // Otherwise landing would drop it.
  const std::set<Hash> projected = {hash_of(1), hash_of(2), hash_of(3)};
  struct Case {
    std::vector<Hash> target_heads, changes;
    // No value means that nothing is left out.
    std::optional<std::string> gap;
  };
  // Hashes 7 and 8 are not in the set, so each case that uses one names it by its first 12 hex
  // digits. Two empty lists pass, since nothing can be missing.
  const Case cases[] = {
      {{hash_of(1)}, {hash_of(2), hash_of(3)}, std::nullopt},
      {{}, {}, std::nullopt},
      {{hash_of(1), hash_of(7)}, {hash_of(2)},
       "the hub's projected state leaves out " + hash_of(7).to_hex_prefix(12) + ", a current head of main: not landing it"},
      {{hash_of(1)}, {hash_of(2), hash_of(8)},
       "the hub's projected state leaves out " + hash_of(8).to_hex_prefix(12) + ", a change of the proposal: not landing it"},
      // The target's heads are named first.
      {{hash_of(7)}, {hash_of(8)},
       "the hub's projected state leaves out " + hash_of(7).to_hex_prefix(12) + ", a current head of main: not landing it"},
  };
  for (const Case& c : cases) EXPECT_EQ(projection_gap(projected, "main", c.target_heads, c.changes), c.gap);
}

}  // namespace
}  // namespace vek::proposal
