/*
 * Checks the configuration from text to typed settings and back. Lines are parsed into key and
 * value entries, each entry is validated and applied to a Config, and loading layers the
 * repository file over the user file over defaults drawn partly from the environment. Direct calls
 * to apply or set_user report a bad value as an error, while loading passes over it and keeps what
 * was there. Files are written in key order and readable by their owner only.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/repo/config.hpp"
#include "repo_test_util.hpp"

namespace vek {
namespace {

using testing::TempDir;
using testing::write;

TEST(ConfigFile, LineSyntax) {
  // Section headers and lines without an equals sign are skipped, and the last of two equal keys
  // wins. Quotes are stripped from both ends however many there are, so the value of a loses two
  // on each side and keeps the inner one, and a lone quote leaves an empty value. A number sign
  // after a value belongs to it.
  auto e = config::parse(
      "# comment\r\n"
      "\n"
      "[section]\n"
      "author.name = \"Ann Lee\"\r\n"
      "author.email = ann@example.org\n"
      "  core.sign=change  \n"
      "a = \"\"x\"y\"\"\n"
      "b = v # not a comment\n"
      "dup = 1\n"
      "dup = 2\n"
      "noequals\n"
      "c = \"\n");
  config::Entries want{{"author.name", "Ann Lee"}, {"author.email", "ann@example.org"},
                       {"core.sign", "change"},    {"a", "x\"y"},
                       {"b", "v # not a comment"}, {"dup", "2"},
                       {"c", ""}};
  EXPECT_EQ(e, want);
}

TEST(ConfigFile, FormatRoundTripsAndIsOwnerOnly) {
  TempDir dir;
  // Given out of order on purpose: the text below comes out sorted by key.
  config::Entries e{{"remote.origin.token", "s3cret"}, {"author.name", "Ann"}};
  ASSERT_TRUE(config::write_file(dir / "config", e));
  EXPECT_EQ(testing::read(dir / "config"), "author.name = \"Ann\"\nremote.origin.token = \"s3cret\"\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "config").c_str(), &st), 0);
  // The file can hold remote tokens, so neither group nor others may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*config::read_file(dir / "config"), e);
  EXPECT_EQ(config::format({}), "");
}

TEST(ConfigFile, ReadFailures) {
  TempDir dir;
  // A missing file reads as no entries, while a directory or text that is not UTF-8 is an Io
  // error.
  EXPECT_TRUE(config::read_file(dir / "missing")->empty());
  std::filesystem::create_directories(dir / "adir");
  auto r = config::read_file(dir / "adir");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
  write(dir / "bad", "a = \xff\n");
  r = config::read_file(dir / "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
}

TEST(ConfigFile, WriteRefusesEntriesThatWouldInjectLines) {
  TempDir dir;
  // Written as it is, this value would close its quotes and add a remote URL on a line of its own.
  // The whole write is refused and no file appears.
  auto r = config::write_file(dir / "config", {{"author.name", "x\"\nremote.evil.url = \"http://evil"}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
}

struct ApplyCase {
  std::string key, value, error;  // empty error: accepted
};

TEST(ConfigApply, ValidationMessages) {
  // Any run of d may follow a day count, so "14dd" passes, but a space before it does not.
  // 17179869184G is 2^34 times 2^30, which is 2^64 and one more than 64 bits can hold;
  // 18446744073709551616 is the same number written out. A remote's name may itself contain dots,
  // as in my.mirror, but not a slash, and it may not be empty.
  std::vector<ApplyCase> cases = {
      {"core.sign", "seal", ""},
      {"core.sign", "Change", "core.sign must be \"change\" or \"seal\""},
      {"author.key", "", ""},
      {"author.key", std::string(64, 'A'), ""},
      {"author.key", std::string(62, 'a'), "author.key must be a 64-character hex KeyId"},
      {"author.key", std::string(63, 'a') + "g", "author.key must be a 64-character hex KeyId"},
      {"author.name", "", ""},
      {"core.gc-grace", "14dd", ""},
      {"core.gc-grace", "d", "expected a number of days, got d"},
      {"core.op-retention", "30 d", "expected a number of days, got 30 d"},
      {"core.op-retention", "-1", "expected a number of days, got -1"},
      {"core.op-retention", "+", "expected a number of days, got +"},
      {"core.op-retention", "", "expected a number of days, got "},
      {"filter.max-blob", "", ""},
      {"filter.max-blob", "1.5M", "expected a size like 1M, got 1.5M"},
      {"filter.max-blob", "M", "expected a size like 1M, got M"},
      {"filter.max-blob", "99999999999999999999", "expected a size like 1M, got 99999999999999999999"},
      {"filter.max-blob", "17179869184G", "expected a size like 1M, got 17179869184G"},
      {"core.checkpoint-interval", "0", ""},
      {"core.checkpoint-interval", "+7", ""},
      {"core.checkpoint-interval", "-1", "expected a number, got -1"},
      {"core.checkpoint-interval", "", "expected a number, got "},
      {"core.checkpoint-interval", "18446744073709551616", "expected a number, got 18446744073709551616"},
      {"remote.my.mirror.url", "https://x", ""},
      {"remote.a/b.url", "x", "invalid remote name in remote.a/b.url"},
      {"remote..url", "x", "invalid remote name in remote..url"},
      {"remote.url", "x", "unknown configuration key remote.url"},
      {"remote.origin.user", "x", "unknown configuration key remote.origin.user"},
      {"core.nope", "x", "unknown configuration key core.nope"},
      {"Author.name", "x", "unknown configuration key Author.name"},
  };
  for (const auto& c : cases) {
    // Starts from fresh defaults so that no case sees a value applied by an earlier one.
    Config cfg = Config::defaults();
    auto r = config::apply(cfg, c.key, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.key << "=" << c.value << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.key << "=" << c.value;
      EXPECT_EQ(r.error().kind, Error::Kind::Msg);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(ConfigApply, TypedValues) {
  Config c = Config::defaults();
  ASSERT_TRUE(config::apply(c, "core.op-retention", "30d"));
  EXPECT_EQ(c.op_retention_days, 30u);
  // Units are powers of 1024 in either case: 512 * 1024 = 524288. Unlike day counts, sizes may
  // have spaces before the unit and around the whole.
  ASSERT_TRUE(config::apply(c, "filter.max-blob", "512k"));
  EXPECT_EQ(c.max_blob, 524288u);
  ASSERT_TRUE(config::apply(c, "filter.max-blob", "2 G"));
  EXPECT_EQ(c.max_blob, 2147483648u);
  ASSERT_TRUE(config::apply(c, "filter.max-blob", " 10 M "));
  EXPECT_EQ(c.max_blob, 10u * 1048576);
  // An empty value takes the limit away; it does not set it to zero.
  ASSERT_TRUE(config::apply(c, "filter.max-blob", ""));
  EXPECT_EQ(c.max_blob, std::nullopt);
  // Each item loses its surrounding spaces, every leading "./" and its trailing slashes, so "
  // ././x//" becomes "x". Empty items between commas are dropped.
  ASSERT_TRUE(config::apply(c, "filter.paths", "./src/, docs,,/build/, ././x//"));
  EXPECT_EQ(c.filter_paths, (std::vector<std::string>{"src", "docs", "build", "x"}));
  // Words outside the accepted ones mean off and are no error, and case counts: "yes" turns the
  // setting on, "YES" turns it off.
  for (auto [v, on] : {std::pair{"on", false}, {"yes", true}, {"YES", false}, {"1", true}, {"true", true}}) {
    ASSERT_TRUE(config::apply(c, "hooks.semantic-deps", v));
    EXPECT_EQ(c.semantic_deps, on) << v;
  }
  ASSERT_TRUE(config::apply(c, "author.key", std::string(64, 'F')));
  // Keys are accepted in upper case and print in lower case.
  EXPECT_EQ(c.author_key->to_hex(), std::string(64, 'f'));
  ASSERT_TRUE(config::apply(c, "core.sign", "change"));
  EXPECT_TRUE(c.sign_changes);
}

TEST(ConfigApply, RemoteKeys) {
  Config c = Config::defaults();
  ASSERT_TRUE(config::apply(c, "remote.my.mirror.url", "https://m"));
  ASSERT_TRUE(config::apply(c, "remote.my.mirror.token", "t"));
  ASSERT_TRUE(config::apply(c, "remote.my.mirror.ca", "/ca.pem"));
  ASSERT_TRUE(config::apply(c, "remote.o.token", "t2"));
  EXPECT_EQ(c.remote_urls.at("my.mirror"), "https://m");
  // An empty token removes just the token; the certificate entry of the same remote stays.
  ASSERT_TRUE(config::apply(c, "remote.my.mirror.token", ""));
  EXPECT_FALSE(c.remote_tokens.contains("my.mirror"));
  EXPECT_TRUE(c.remote_cas.contains("my.mirror"));
  // An empty URL removes the remote together with its certificate entry, and leaves the other
  // remote's token alone.
  ASSERT_TRUE(config::apply(c, "remote.my.mirror.url", ""));
  EXPECT_TRUE(c.remote_urls.empty());
  EXPECT_FALSE(c.remote_cas.contains("my.mirror"));
  EXPECT_TRUE(c.remote_tokens.contains("o"));
}

TEST(ConfigDefaults, EnvironmentFallbacks) {
  {
    testing::EnvVar u("USER", "ann"), n("VEK_AUTHOR_NAME", nullptr), m("VEK_AUTHOR_EMAIL", nullptr);
    Config c = Config::defaults();
    EXPECT_EQ(c.author_name, "ann");
    // Only the part up to the at sign is checked, since the rest is not fixed by this test.
    EXPECT_TRUE(c.author_email.starts_with("ann@"));
    EXPECT_EQ(c.bookmark, "main");
    EXPECT_EQ(c.op_retention_days, 90u);
    EXPECT_EQ(c.gc_grace_days, 14u);
    EXPECT_EQ(c.checkpoint_interval, 256u);
    EXPECT_FALSE(c.sign_changes);
  }
  {
    // An empty author name counts as set, so it is kept and nothing else is tried.
    testing::EnvVar u("USER", nullptr), n("VEK_AUTHOR_NAME", ""), m("VEK_AUTHOR_EMAIL", "a@b");
    Config c = Config::defaults();
    EXPECT_EQ(c.author_name, "");
    EXPECT_EQ(c.author_email, "a@b");
  }
  {
    testing::EnvVar u("USER", nullptr), n("VEK_AUTHOR_NAME", "\xff"), m("VEK_AUTHOR_EMAIL", nullptr);
    Config c = Config::defaults();
    EXPECT_EQ(c.author_name, "unknown");  // not UTF-8 counts as unset
    EXPECT_TRUE(c.author_email.starts_with("unknown@"));
  }
}

TEST(ConfigLoad, Precedence) {
  TempDir dir;
  testing::EnvVar n("VEK_AUTHOR_NAME", "From Env");
  write(dir / "user.toml",
        "core.sign = change\nauthor.email = u@x\nremote.origin.token = \"tok\"\nremote.origin.url = http://u\n"
        "core.op-retention = 30 d\nbogus.key = 1\n");
  // The empty URL here is a removal that reaches into what the user file set.
  write(dir / "repo", "core.sign = seal\nremote.origin.url = \"\"\nfilter.max-blob = 1.5M\ncore.gc-grace = 3\n");
  auto c = Config::load(dir / "user.toml", dir / "repo");
  // Neither the unknown key nor the two malformed values makes the load fail.
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_FALSE(c->sign_changes);            // the repository file wins
  EXPECT_EQ(c->author_email, "u@x");        // the user file over the default
  EXPECT_EQ(c->author_name, "From Env");    // the default from the environment
  EXPECT_EQ(c->op_retention_days, 90u);     // refused while loading: the default stays
  EXPECT_TRUE(c->remote_tokens.empty());    // removing the URL removes the user file's token
  EXPECT_EQ(c->max_blob, std::nullopt);
  EXPECT_EQ(c->gc_grace_days, 3u);
  // Holds just the repository file's valid lines. The empty URL is among them, because it has an
  // effect of its own.
  config::Entries repo_entries{{"core.gc-grace", "3"}, {"core.sign", "seal"}, {"remote.origin.url", ""}};
  EXPECT_EQ(c->repo_entries, repo_entries);  // the invalid max-blob line is dropped
}

TEST(ConfigLoad, MissingFilesGiveDefaultsAndUnreadableFails) {
  TempDir dir;
  auto c = Config::load(dir / "none", dir / "none2");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bookmark, "main");
  // A directory in place of the repository file exists but cannot be read, which fails the load
  // instead of counting as missing.
  std::filesystem::create_directories(dir / "config");
  auto bad = Config::load(dir / "none", dir / "config");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::Io);
}

TEST(ConfigSetUser, SetsRemovesAndRefuses) {
  TempDir dir;
  auto file = dir / "home" / "vek" / "config.toml";
  // The unknown key must survive the rewrites below, though it gains quotes in the process.
  write(file, "junk.key = kept\nauthor.key = " + std::string(64, 'a') + "\n");
  ASSERT_TRUE(config::set_user(file, "author.name", "Ann"));
  // An empty value removes the line from the file.
  ASSERT_TRUE(config::set_user(file, "author.key", ""));
  EXPECT_EQ(testing::read(file), "author.name = \"Ann\"\njunk.key = \"kept\"\n");
  auto r = config::set_user(file, "core.sign", "maybe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "core.sign must be \"change\" or \"seal\"");
  // A fresh file in a directory that does not exist yet.
  auto fresh = dir / "new" / "dir" / "config.toml";
  ASSERT_TRUE(config::set_user(fresh, "remote.o.token", "abc"));
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The permissions hold for a newly created file too, and missing parent directories are made on
  // the way.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigSetUser, RefusesInjectionWithoutShowingTheValue) {
  TempDir dir;
  auto file = dir / "config.toml";
  // The explicit length of 3 keeps the NUL byte and the y after it; a plain literal would end at
  // the NUL.
  for (const std::string& v : std::vector<std::string>{"a\"b", "tok\nremote.evil.url = http://evil", std::string("x\0y", 3), "a\rb"}) {
    auto r = config::set_user(file, "remote.origin.token", v);
    ASSERT_FALSE(r);
    // The message names the key but not the value, which for this key is a secret.
    EXPECT_EQ(r.error().to_string(),
              "invalid value for remote.origin.token: a value cannot hold a double quote, a line break or a NUL byte");
  }
  // An equals sign parts key from value in the file, so a key may not contain one.
  auto r = config::set_user(file, "remote.a=b.url", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("invalid configuration key \"remote.a=b.url\""));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace vek
