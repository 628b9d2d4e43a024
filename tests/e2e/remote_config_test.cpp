// vek remote add/remove/list and vek config, driven end to end: what they print, what they
// write to the configuration files, and what they never show or keep (tokens, URL passwords).
#include <sys/stat.h>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

class RemoteConfigTest : public E2eRepoTest {
 protected:
  std::string repo_config() { return read_file(wc + "/.vek/config"); }
  std::string user_config() { return read_file(home + "/config.toml"); }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
};

TEST_F(RemoteConfigTest, AddReplaceListAndRemove) {
  auto empty = vek({"remote", "list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "No remotes; add one with vek remote add <name> <url>.\n");
  EXPECT_EQ(vek({"remote", "list", "--json"}).out, "[]\n");

  auto added = vek({"remote", "add", "origin", "../up"});
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "* Added remote origin -> ../up\n");
  // A second add over the same name replaces the URL without a word.
  auto replaced = vek({"remote", "add", "origin", "../up2"});
  EXPECT_EQ(replaced.out, "* Added remote origin -> ../up2\n");
  ASSERT_EQ(vek({"remote", "add", "backup", "/srv/b"}).code, 0);
  ASSERT_EQ(vek({"config", "remote.backup.ca", "/etc/ca.pem"}).code, 0);

  auto listed = vek({"remote", "list"});
  EXPECT_EQ(listed.out, "<> backup - /srv/b\n<> origin - ../up2\n");
  auto json = vek({"remote", "list", "--json"});
  EXPECT_EQ(json.out,
            "[{\"name\":\"backup\",\"url\":\"/srv/b\",\"ca\":\"/etc/ca.pem\",\"bookmarks\":[]},"
            "{\"name\":\"origin\",\"url\":\"../up2\",\"ca\":null,\"bookmarks\":[]}]\n");

  ASSERT_EQ(vek({"config", "remote.origin.token", "t0k"}).code, 0);
  auto removed = vek({"remote", "remove", "origin"});
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.out, "* Removed remote origin\n");
  EXPECT_EQ(vek({"remote", "list"}).out, "<> backup - /srv/b\n");
  // Only the URL goes: the token stays for a later add of the same name.
  EXPECT_NE(repo_config().find("remote.origin.token"), std::string::npos);
  EXPECT_EQ(repo_config().find("remote.origin.url"), std::string::npos);

  auto ghost = vek({"remote", "remove", "ghost"});
  EXPECT_EQ(ghost.code, 0);
  EXPECT_EQ(ghost.out, "* Removed remote ghost\n");
}

TEST_F(RemoteConfigTest, InvalidRemoteNamesWriteNothing) {
  ASSERT_EQ(vek({"remote", "add", "origin", "../up"}).code, 0);
  const std::string before = repo_config();
  const std::vector<std::vector<std::string>> cases = {
      {"remote", "add", "a/b", "../x"},
      {"remote", "remove", "a/b"},
      {"remote", "add", "", "../x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1] + " '" + args[2] + "'");
    auto r = vek(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: invalid remote name in remote." + args[2] + ".url\n");
    EXPECT_EQ(repo_config(), before);
  }
}

TEST_F(RemoteConfigTest, UrlCredentialsAreNeitherStoredNorShown) {
  struct Case {
    std::vector<std::string> args;
    std::string kept;
  };
  const Case cases[] = {
      {{"remote", "add", "origin", "https://alice:hunter2@example.test/r"}, "https://example.test/r"},
      {{"config", "remote.backup.url", "http://bob:pw@127.0.0.1:9/x"}, "http://127.0.0.1:9/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = vek(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(c.kept), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("credentials in the URL were not stored"), std::string::npos) << r.out;
  }
  const std::string file = repo_config();
  auto listed = vek({"remote", "list", "--json"});
  for (const std::string secret : {"hunter2", "alice", "bob:pw"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << file;
    EXPECT_EQ(listed.out.find(secret), std::string::npos) << listed.out;
  }
}

TEST_F(RemoteConfigTest, SetRemoveAndRefuse) {
  auto set = vek({"config", "author.name", "Ada"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "* Set author.name = Ada (in this repository)\n");
  ASSERT_EQ(vek({"config", "author.name", "Grace"}).code, 0);
  EXPECT_EQ(repo_config(), "author.name = \"Grace\"\n");

  // An empty value removes the key, so the per-user value applies again.
  ASSERT_EQ(vek({"config", "--user", "author.name", "Usr"}).code, 0);
  ASSERT_EQ(vek({"config", "author.name", ""}).code, 0);
  EXPECT_EQ(repo_config(), "");
  EXPECT_EQ(user_config(), "author.name = \"Usr\"\n");

  const std::string repo_before = repo_config(), user_before = user_config();
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  const Refused refused[] = {
      {{"config", "core.sign", "maybe"}, "error: core.sign must be \"change\" or \"seal\"\n"},
      {{"config", "--user", "core.sign", "maybe"}, "error: core.sign must be \"change\" or \"seal\"\n"},
      {{"config", "no.such", "1"}, "error: unknown configuration key no.such\n"},
      {{"config", "core.checkpoint-interval", "many"}, "error: expected a number, got many\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.args[1]);
    auto got = vek(r.args);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(repo_config(), repo_before);
    EXPECT_EQ(user_config(), user_before);
  }
}

TEST_F(RemoteConfigTest, UserFileWorksOutsideAnyRepository) {
  const std::string outside = dir.path() + "/elsewhere";
  std::filesystem::create_directories(outside);
  auto r = vek_in(outside, {"config", "--user", "core.sign", "change"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Set core.sign = change (in " + home + "/config.toml)\n");
  EXPECT_EQ(user_config(), "core.sign = \"change\"\n");
  auto no_repo = vek_in(outside, {"config", "core.sign", "change"});
  EXPECT_EQ(no_repo.code, 1);
  EXPECT_TRUE(no_repo.err.starts_with("error: opening repository: ")) << no_repo.err;
}

TEST_F(RemoteConfigTest, TokensAreMaskedPrivateAndReadableFromStandardInput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string file;
    std::string where;
  };
  const Case cases[] = {
      {{"config", "remote.origin.token", "argv-secret"}, "", wc + "/.vek/config", "this repository"},
      {{"config", "remote.origin.token", "-"}, "stdin-secret\n", wc + "/.vek/config", "this repository"},
      {{"config", "--user", "remote.hub.token", "-"}, "user-secret\r\n", home + "/config.toml", home + "/config.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1] + " " + c.file);
    auto r = vek_with_input(c.args, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "* Set " + c.args[c.args.size() - 2] + " = ******** (in " + c.where + ")\n");
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
    EXPECT_EQ(mode_of(c.file), 0600u);
  }
  // The value from standard input is stored without its line ending.
  EXPECT_NE(repo_config().find("remote.origin.token = \"stdin-secret\"\n"), std::string::npos) << repo_config();
  EXPECT_NE(user_config().find("remote.hub.token = \"user-secret\"\n"), std::string::npos) << user_config();

  // Nothing on standard input is refused rather than taken as "remove the token".
  auto empty = vek_with_input({"config", "remote.origin.token", "-"}, "");
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("no value on standard input"), std::string::npos) << empty.err;
  EXPECT_NE(repo_config().find("stdin-secret"), std::string::npos);
}

}  // namespace
}  // namespace vek::e2e
