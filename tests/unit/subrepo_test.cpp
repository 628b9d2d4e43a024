/*
 * These tests cover the text and binary forms in which nested repositories are declared and
 * pinned. Declarations are parsed from and written to the .vekmodules and .gitmodules formats,
 * mostly in memory and once through a real repository directory. Pins are encoded, decoded and
 * displayed for both kinds, Vek and Git. The last test builds nested repositories on disk and
 * reads their current pins, running the git program for the Git half.
 */
#include <gtest/gtest.h>

#include "core/cbor/cbor.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/subrepo/subrepo.hpp"
#include "core/process/process.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

using testing::read;
using testing::TempDir;
using testing::write;

// Such hashes sort by their fill byte and print as one repeated pair of hex digits, which makes
// the expected order and display easy to see.
Hash hash_filled(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// "[a/]" and "[ \"a\" ]" both name the path a, so the url from the first and the bookmark from the
// second end up in one entry. Quotes and trailing slashes are dropped, which turns "b//" into b.
// An empty value still sets the url to an empty string, while keys before the first section, lines
// without an equals sign and a lone bracket leave no trace.
TEST(Vekmodules, HeadersNameOnePathHoweverWritten) {
  auto map = subrepo::parse_vekmodules(
      "url = ignored-before-any-section\n"
      "[a/]\n"
      "url = one\n"
      "[ \"a\" ]\r\n"
      "  bookmark = dev  \n"
      "no equals sign here\n"
      "# url = comment\n"
      "[\"b//\"]\n"
      "url = \"x\"\n"
      "[c]\n"
      "url =\n"
      "[\n");
  EXPECT_EQ(map, (SubrepoDeclarations{{"a", {"one", "dev", false}}, {"b", {"x", {}, false}}, {"c", {"", {}, false}}}));
}

// The third field of an entry tells whether it is a Git one, and three keys set it: branch makes
// it true, bookmark makes it false, and kind makes it true for exactly "git". The last of them in
// the section wins. In the first case branch sets true, then "kind = vek" sets it back to false,
// while the name b stays.
TEST(Vekmodules, LastOfKindBranchBookmarkDecides) {
  struct Case {
    std::string_view keys;
    SubrepoEntry entry;
  } cases[] = {
      {"branch = b\nkind = vek\n", {"", "b", false}},
      {"bookmark = b\nkind = git\n", {"", "b", true}},
      {"kind = git\nbookmark = b\n", {"", "b", false}},
      {"kind = git\n", {"", {}, true}},
      {"kind = GIT\n", {"", {}, false}},
      {"Branch = b\n", {"", {}, false}},  // keys are matched exactly
  };
  for (const auto& c : cases) {
    auto map = subrepo::parse_vekmodules("[p]\n" + std::string(c.keys));
    EXPECT_EQ(map.at("p"), c.entry) << c.keys;
  }
}

TEST(Vekmodules, WritingThenReadingKeepsTheMap) {
  SubrepoDeclarations map{{"libs/net", {"../net", "main", false}},
                          {"vendor/lib", {"../lib.git", "develop", true}},
                          {"x", {"", {}, false}},
                          {"y", {"u", {}, true}}};
  // A branch line alone would mark an entry as Git when read back, but y has no branch. The writer
  // therefore needs the kind line to keep y a Git entry through the round trip.
  std::string text = subrepo::write_vekmodules(map);
  EXPECT_EQ(text,
            "[libs/net]\nurl = ../net\nbookmark = main\n\n"
            "[vendor/lib]\nurl = ../lib.git\nkind = git\nbranch = develop\n\n"
            "[x]\nurl = \n\n"
            "[y]\nurl = u\nkind = git\n\n");
  EXPECT_EQ(subrepo::parse_vekmodules(text), map);
  EXPECT_EQ(subrepo::write_vekmodules({}), "");
}

// Only Git entries go into this format, so "ours" is left out of the text and has to be erased
// before the comparison. The format has no kind key: what is read from it comes back as Git. The
// output is ordered by path, with v before vendor/lib, whatever the order in the initializer.
TEST(Gitmodules, SectionsAndRoundTrip) {
  SubrepoDeclarations map{{"vendor/lib", {"../lib.git", "develop", true}}, {"v", {"u", {}, true}},
                          {"ours", {"../ours", "main", false}}};
  std::string text = subrepo::write_gitmodules(map);
  EXPECT_EQ(text,
            "[submodule \"v\"]\n\tpath = v\n\turl = u\n"
            "[submodule \"vendor/lib\"]\n\tpath = vendor/lib\n\turl = ../lib.git\n\tbranch = develop\n");
  map.erase("ours");
  EXPECT_EQ(subrepo::parse_gitmodules(text), map);
  EXPECT_EQ(subrepo::write_gitmodules({{"ours", {"../ours", "main", false}}}), "");

  // An entry is named by its path key, not by its section title. A path before any section
  // therefore makes the entry "before", the section without a path is lost, and "a/" and "a" are
  // the same entry, where the later url replaces the first.
  auto parsed = subrepo::parse_gitmodules(
      "path = before/\n"
      "[submodule \"no-path\"]\n\turl = lost\n"
      "[submodule \"a\"]\n\tpath = a/\n\turl = \"first\"\n"
      "[submodule \"again\"]\n\tpath = a\n\turl = second\n");
  EXPECT_EQ(parsed, (SubrepoDeclarations{{"a", {"second", {}, true}}, {"before", {"", {}, true}}}));
}

TEST(SubrepoPin, EncodingIsCanonicalAndRoundTrips) {
  Hash small = hash_filled(1), large = hash_filled(2);
  RepoId repo = RepoId::from(Id16Bytes{7});
  // The heads 2, 1, 2 are encoded as 1, 2: sorted and without the repeat. Pins that mean the same
  // thus have the same bytes.
  VekPin pin{repo, {large, small, large}, "main"};
  Bytes enc = subrepo::encode_pin(pin);
  EXPECT_EQ(enc, subrepo::encode_pin(VekPin{repo, {small, large}, "main"}));
  auto back = subrepo::decode_pin(enc);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, SubrepoPin(VekPin{repo, {small, large}, "main"}));

  // The commit id is carried as plain text, so these sixteen digits come back unchanged.
  GitPin git{"0123456789abcdef", "HEAD"};
  auto git_back = subrepo::decode_pin(subrepo::encode_pin(git));
  ASSERT_TRUE(git_back.has_value());
  EXPECT_EQ(*git_back, SubrepoPin(git));
}

// The cases follow the order in which fields are checked: version (key 0), bookmark (key 4), kind
// (key 1), then the fields that depend on the kind. A record holding only the version lacks both 4
// and 1, and the error names field 4. Key 3 has two meanings: an array of heads for kind 0, the
// commit text for kind 1. Changing the order of checks changes which message such a record gives.
TEST(SubrepoPin, DecodeErrors) {
  using cbor::Value;
  auto enc = [](cbor::Map m) { return cbor::encode(Value::map(std::move(m))); };
  Bytes repo16(16, 1), head32(32, 2);
  struct Case {
    Bytes bytes;
    std::string message;
  } cases[] = {
      {cbor::encode(Value::array()), "pin: expected map"},
      {enc({{1, Value::uint(0)}}), "missing field 0 (version)"},
      {enc({{0, Value::uint(2)}, {4, Value::text("b")}}), "unsupported format version 2"},
      {enc({{0, Value::uint(1)}}), "missing field 4 (bookmark)"},  // kind missing too
      {enc({{0, Value::uint(1)}, {4, Value::uint(1)}}), "bookmark: expected text"},
      {enc({{0, Value::uint(1)}, {4, Value::text("b")}}), "missing field 1 (kind)"},
      {enc({{0, Value::uint(1)}, {1, Value::text("x")}, {4, Value::text("b")}}), "kind: expected unsigned integer"},
      {enc({{0, Value::uint(1)}, {1, Value::uint(2)}, {4, Value::text("b")}}), "pin: unknown kind 2"},
      {enc({{0, Value::uint(1)}, {1, Value::uint(0)}, {4, Value::text("b")}}), "missing field 2 (repo)"},
      {enc({{0, Value::uint(1)}, {1, Value::uint(0)}, {2, Value::text("r")}, {4, Value::text("b")}}),
       "repo: expected bytes"},
      {enc({{0, Value::uint(1)}, {1, Value::uint(0)}, {2, Value::bytes(Bytes(15, 1))}, {4, Value::text("b")}}),
       "pin: repo id must be 16 bytes"},
      {enc({{0, Value::uint(1)}, {1, Value::uint(0)}, {2, Value::bytes(repo16)}, {4, Value::text("b")}}),
       "missing field 3 (heads)"},
      {enc({{0, Value::uint(1)}, {1, Value::uint(0)}, {2, Value::bytes(repo16)}, {3, Value::text("h")},
            {4, Value::text("b")}}),
       "heads: expected array"},
      {enc({{0, Value::uint(1)}, {1, Value::uint(0)}, {2, Value::bytes(repo16)},
            {3, Value::array({Value::bytes(head32), Value::text("h")})}, {4, Value::text("b")}}),
       "head: expected bytes"},
      {enc({{0, Value::uint(1)}, {1, Value::uint(0)}, {2, Value::bytes(repo16)},
            {3, Value::array({Value::bytes(Bytes(31, 2))})}, {4, Value::text("b")}}),
       "head: expected 32 bytes"},
      {enc({{0, Value::uint(1)}, {1, Value::uint(1)}, {4, Value::text("b")}}), "missing field 3 (sha)"},
      {enc({{0, Value::uint(1)}, {1, Value::uint(1)}, {3, Value::uint(3)}, {4, Value::text("b")}}),
       "sha: expected text"},
  };
  for (const auto& c : cases) {
    auto r = subrepo::decode_pin(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.message;
    // The expected message only has to appear somewhere in the error text, so a prefix added by
    // the error type does no harm.
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  // Trailing bytes after the record are refused.
  Bytes trailing = subrepo::encode_pin(GitPin{"s", "b"});
  trailing.push_back(0);
  EXPECT_FALSE(subrepo::decode_pin(trailing).has_value());
  // Kind 1 ignores key 2, and unknown keys are ignored.
  auto git = subrepo::decode_pin(enc({{0, Value::uint(1)}, {1, Value::uint(1)}, {2, Value::uint(9)},
                                      {3, Value::text("abc")}, {4, Value::text("dev")}, {9, Value::null()}}));
  ASSERT_TRUE(git.has_value());
  EXPECT_EQ(*git, SubrepoPin(GitPin{"abc", "dev"}));
}

// Ids are cut to 12 hex digits, and a shorter one is shown whole. Heads appear in the order given,
// unlike in the encoding, so 0xab comes before 0x01 here. A pin without heads still ends in the
// separating space.
TEST(SubrepoPin, Display) {
  EXPECT_EQ(subrepo::pin_display(GitPin{"0123456789abcdef", "main"}), "git main 0123456789ab");
  EXPECT_EQ(subrepo::pin_display(GitPin{"abc", "HEAD"}), "git HEAD abc");
  Hash a = hash_filled(0xab), b = hash_filled(0x01);
  EXPECT_EQ(subrepo::pin_display(VekPin{{}, {a, b}, "main"}), "vek main abababababab 010101010101");
  EXPECT_EQ(subrepo::pin_display(VekPin{{}, {}, "main"}), "vek main ");
}

TEST(SubrepoRepo, WriteAndReadVekmodules) {
  TempDir dir;
  auto r = repo::init(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(subrepo::read_vekmodules(dir.path()).empty());
  ASSERT_TRUE(subrepo::write_vekmodules(*r, {}).has_value());  // nothing to remove: fine
  SubrepoDeclarations map{{"libs/x", {"../x", "main", false}}};
  ASSERT_TRUE(subrepo::write_vekmodules(*r, map).has_value());
  EXPECT_EQ(read(dir / ".vekmodules"), subrepo::write_vekmodules(map));
  EXPECT_EQ(subrepo::read_vekmodules(dir.path()), map);
  write(dir / ".vekmodules", "[bad\xff]\nurl = x\n");
  EXPECT_TRUE(subrepo::read_vekmodules(dir.path()).empty());  // not UTF-8: as if absent
  // The file holds text that cannot be read at this point. Writing an empty map removes it all the
  // same.
  ASSERT_TRUE(subrepo::write_vekmodules(*r, {}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / ".vekmodules"));
}

TEST(SubrepoRepo, CurrentPinOfEachKind) {
  TempDir dir;
  auto nested = repo::init(dir / "vek-sub");
  ASSERT_TRUE(nested.has_value()) << nested.error().to_string();
  auto wc = nested->working_copy_change();
  ASSERT_TRUE(wc.has_value());
  auto id = nested->id();
  ASSERT_TRUE(id.has_value());
  // For a Vek repository the branch argument has no effect: the bookmark comes from the nested
  // configuration and the heads are the dependencies of its working copy change.
  auto pin = subrepo::current_pin(dir / "vek-sub", std::string("ignored"));
  ASSERT_TRUE(pin.has_value()) << pin.error().to_string();
  EXPECT_EQ(*pin, SubrepoPin(VekPin{*id, wc->second.deps, nested->config.bookmark}));

  std::filesystem::create_directories(dir / "plain");
  auto none = subrepo::current_pin(dir / "plain", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), (dir / "plain").string() + " is not a repository");

  // Skipped only here, so that the checks above also run on a machine without git.
  if (!process::find_program("git")) GTEST_SKIP() << "git is not installed";
  std::filesystem::create_directories(dir / "git-sub");
  auto g = subrepo::run_git(dir / "git-sub", {"init", "-q"});
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  // No commit yet: git's own failure, with the command and directory.
  auto unborn = subrepo::current_pin(dir / "git-sub", {});
  ASSERT_FALSE(unborn.has_value());
  EXPECT_TRUE(unborn.error().message().starts_with("git rev-parse HEAD in " + (dir / "git-sub").string() + ": "))
      << unborn.error().message();
  // The identity is given on the command line, so the commit does not depend on the user's
  // configuration. Being an empty commit, it needs no file.
  ASSERT_TRUE(subrepo::run_git(dir / "git-sub", {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q",
                                                 "--allow-empty", "-m", "x"})
                  .has_value());
  auto head = subrepo::run_git(dir / "git-sub", {"rev-parse", "HEAD"});
  ASSERT_TRUE(head.has_value());
  // Exactly the 40 hex digits of a SHA-1 id, so the newline that git prints has been trimmed.
  EXPECT_EQ(head->size(), 40u);
  // For a Git repository the argument supplies the branch name of the pin. Without one the pin
  // says HEAD.
  auto gpin = subrepo::current_pin(dir / "git-sub", std::string("develop"));
  ASSERT_TRUE(gpin.has_value());
  EXPECT_EQ(*gpin, SubrepoPin(GitPin{*head, "develop"}));
  EXPECT_EQ(*subrepo::current_pin(dir / "git-sub", {}), SubrepoPin(GitPin{*head, "HEAD"}));
}

}  // namespace
}  // namespace vek
