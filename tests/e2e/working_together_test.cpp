// Several people on one served repository, as they would work: each with a VEK_HOME of their own
// (keys and per-user config), some with an identity and some without, reaching `vek serve` on
// 127.0.0.1 directly or through a hub. Identities travel with what they sign, a repository is
// hosted with `vek init --bare` and a first push, and trust edits that do nothing say so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fs/fs.hpp"
#include "core/repo/repo.hpp"
#include "tests/e2e/fake_hub.hpp"
#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class WorkingTogether : public ServeTest {
 protected:
  std::unique_ptr<ServeProcess> server;

  // Someone with a home of their own and a working copy `dir/NAME`.
  struct Person {
    std::string home, wc;
  };
  Person person(const std::string& name) const {
    return Person{dir.path() + "/" + name + "-home", dir.path() + "/" + name};
  }

  void SetUp() override {
    ServeTest::SetUp();
    server = serve();
    ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  }

  RunResult as(const Person& p, const std::vector<std::string>& args, const std::string& cwd = "") {
    RunOptions opt;
    opt.cwd = cwd.empty() ? p.wc : cwd;
    opt.env = {{"VEK_HOME", p.home},        {"NO_COLOR", "1"},          {"LANG", "C"},
               {"LC_ALL", std::nullopt},    {"LC_CTYPE", std::nullopt}, {"VEK_TOKEN", std::nullopt},
               {"VEK_SERVE_TOKEN", std::nullopt}};
    return run_vek(args, opt);
  }
  void ok(const Person& p, const std::vector<std::string>& args) {
    auto r = as(p, args);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
  }
  // A command that must succeed and print exactly `out`.
  void expect_out(const Person& p, const std::vector<std::string>& args, const std::string& out) {
    auto r = as(p, args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, out);
  }
  void clone(const Person& p, const std::string& url) {
    auto r = as(p, {"clone", url, p.wc}, dir.path());
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void identity(const Person& p, const std::string& name) {
    ok(p, {"identity", "create", "--name", name, "--email", name + "@example.org"});
  }
  void commit(const Person& p, const std::string& file, const std::string& text) {
    std::ofstream(p.wc + "/" + file, std::ios::binary | std::ios::trunc) << text;
    ok(p, {"commit", "-m", file});
  }
  // Works on a bookmark of its own and pushes it.
  void push_feature(const Person& p) {
    ok(p, {"bookmark", "create", "feat"});
    ok(p, {"bookmark", "switch", "feat"});
    commit(p, "f.txt", "feature\n");
    ok(p, {"push", "-b", "feat"});
  }
  // Takes up the remote's `feat` and merges it into main.
  void merge_feature(const Person& p) {
    ok(p, {"bookmark", "create", "feat"});
    ok(p, {"bookmark", "switch", "feat"});
    ok(p, {"pull"});
    ok(p, {"bookmark", "switch", "main"});
    ok(p, {"merge", "feat"});
  }
  // After someone else landed `feat` on main, its author fetches and pulls it.
  void expect_fetch_and_pull(const Person& p) {
    ok(p, {"bookmark", "switch", "main"});
    for (int attempt = 0; attempt < 2; ++attempt)
      expect_out(p, {"fetch"}, "* Fetched origin/feat - 2 heads - up to date\n* Fetched origin/main - 2 heads - up to date\n");
    expect_out(p, {"pull"}, "* Pulled: main now has 2 heads; working copy updated\n");
    EXPECT_EQ(read_file(p.wc + "/f.txt"), "feature\n");
  }
  std::string bookmark_heads_json(const Person& p, const std::string& name) {
    auto r = Repo::open(p.wc, fs::posix());
    if (!r) return "";
    auto view = r->current_view();
    if (!view || !view->bookmarks.contains(name)) return "";
    auto heads = r->store.get_state(view->bookmarks.at(name));
    std::string out = "[";
    for (const Hash& h : *heads) out += (out.size() > 1 ? ",\"" : "\"") + h.to_hex() + "\"";
    return out + "]";
  }
  std::string key_of(const Person& p) {
    const std::string shown = as(p, {"identity", "show"}).out;
    const auto at = shown.find("key      ");
    return at == std::string::npos ? "" : shown.substr(at + 9, 64);
  }
};

// One without an identity pushes a bookmark; one with an identity merges it into main and pushes;
// the first then fetches and pulls. Nothing the landed state holds is new to the first, so the
// signer's identity must come by itself.
TEST_F(WorkingTogether, ContributorWithoutIdentityTakesWhatAnotherLanded) {
  const Person ann = person("ann"), bob = person("bob");
  clone(ann, base() + "/site");
  clone(bob, base() + "/site");
  identity(bob, "bob");
  push_feature(ann);
  merge_feature(bob);
  auto pushed = as(bob, {"push"});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_TRUE(has(pushed.out, "* Pushed origin/main - updated\n")) << pushed.out;
  expect_fetch_and_pull(ann);
}

// The same landing made through a hub's proposal.
TEST_F(WorkingTogether, ContributorTakesAProposalAnotherLanded) {
  FakeHub hub;
  ASSERT_TRUE(hub.listening());
  hub.forward("/team/site/", port, "/site/");
  const std::string repo_url = hub.base() + "/team/site";
  const Person ann = person("ann"), bob = person("bob");
  clone(ann, repo_url);
  clone(bob, repo_url);
  identity(bob, "bob");
  push_feature(ann);
  hub.answer("/api/v1/repos/team/site/proposals/3", 200,
             R"({"state":"open","landable":true,"target":"main","projected_heads":)" + bookmark_heads_json(ann, "feat") +
                 "}");
  auto landed = as(bob, {"proposal", "land", repo_url + "/proposal/3"});
  ASSERT_EQ(landed.code, 0) << landed.err;
  // Bob's working copy was clean on the old main, so the landing checks it out.
  EXPECT_TRUE(landed.out.ends_with("* Pushed origin/main - landed proposal\n  i working copy updated\n")) << landed.out;
  expect_fetch_and_pull(ann);
}

// A new identity's signed tag goes out before any change of theirs, and one without an identity
// takes it in.
TEST_F(WorkingTogether, NewIdentityPushesASignedTagFirst) {
  const Person cy = person("cy"), ann = person("ann");
  clone(cy, base() + "/site");
  clone(ann, base() + "/site");
  identity(cy, "cy");
  ok(cy, {"tag", "create", "rel-1", "-m", "first release"});
  expect_out(cy, {"push"}, "* Pushed origin/main - updated\n* Pushed origin/tags/rel-1 - updated\n");
  expect_out(ann, {"fetch"}, "* Fetched origin/main - 1 head - up to date\n  i 1 tag adopted\n");
  EXPECT_TRUE(has(as(ann, {"tag", "list"}).out, "rel-1")) << "the tag was taken in";
}

// `vek init --bare` makes a place to host an existing repository: the first push binds it, and
// others clone from it, with a policy or without.
TEST_F(WorkingTogether, HostedByBareInitAndFirstPush) {
  for (const bool with_policy : {false, true}) {
    SCOPED_TRACE(with_policy ? "with a policy" : "without a policy");
    const std::string hosted = with_policy ? "kept" : "plain";
    const Person dee = person("dee-" + hosted), eve = person("eve-" + hosted);
    stdfs::create_directories(dee.wc);
    ok(dee, {"init"});
    commit(dee, "a.txt", "one\n");
    if (with_policy) {
      identity(dee, "dee");
      ok(dee, {"policy", "init"});
    }
    ASSERT_EQ(as(dee, {"init", "--bare", hosted}, root).code, 0);
    EXPECT_TRUE(stdfs::exists(root + "/" + hosted + "/.vek/unbound"));
    ok(dee, {"remote", "add", "origin", base() + "/" + hosted});
    auto pushed = as(dee, {"push"});
    ASSERT_EQ(pushed.code, 0) << pushed.err;
    EXPECT_TRUE(pushed.out.ends_with("* Pushed origin/main - updated\n")) << pushed.out;
    EXPECT_EQ(has(pushed.out, "* Pushed origin/policy - serial 1\n"), with_policy) << pushed.out;
    EXPECT_FALSE(stdfs::exists(root + "/" + hosted + "/.vek/unbound"));
    EXPECT_EQ(read_file(root + "/" + hosted + "/.vek/id"), read_file(dee.wc + "/.vek/id"));

    clone(eve, base() + "/" + hosted);
    EXPECT_EQ(read_file(eve.wc + "/a.txt"), "one\n");
    EXPECT_EQ(read_file(eve.wc + "/.vek/id"), read_file(dee.wc + "/.vek/id"));
    EXPECT_EQ(has(as(eve, {"policy", "show"}).out, "serial 1"), with_policy);
  }
}

// The refusals met on the way to hosting say how to host.
TEST_F(WorkingTogether, HostingRefusalsSayHowToHost) {
  const Person dee = person("dee"), eve = person("eve");
  stdfs::create_directories(dee.wc);
  ok(dee, {"init"});
  commit(dee, "a.txt", "one\n");
  // A repository of its own, made by plain init, is another repository.
  make_repo("other");
  ok(dee, {"remote", "add", "origin", base() + "/other"});
  auto elsewhere = as(dee, {"push"});
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_EQ(elsewhere.err,
            "error: remote origin is a different repository (repository IDs differ); check its URL with `vek remote "
            "list`; to host this repository, push to an empty repository made with `vek init --bare`\n");

  // A repository with a policy served in place has bookmarks no push attested.
  const std::string in_place = root + "/in-place";
  stdfs::create_directories(in_place);
  identity(dee, "dee");
  ASSERT_EQ(as(dee, {"init"}, in_place).code, 0);
  std::ofstream(in_place + "/a.txt") << "one\n";
  ASSERT_EQ(as(dee, {"commit", "-m", "one"}, in_place).code, 0);
  ASSERT_EQ(as(dee, {"policy", "init"}, in_place).code, 0);
  auto cloned = as(eve, {"clone", base() + "/in-place", eve.wc}, dir.path());
  EXPECT_EQ(cloned.code, 1);
  EXPECT_TRUE(has(cloned.err,
                  "origin/main has no attestation, which its policy requires; bookmarks are attested when they are "
                  "pushed to a host, so serve an empty repository made with `vek init --bare` and push to it, not a "
                  "repository with a policy in place\n"))
      << cloned.err;
}

// A grant that an earlier rule shadows warns and names that rule; a push refused because its key
// was revoked says so.
TEST_F(WorkingTogether, TrustEditsThatDoNothingSaySo) {
  const Person dee = person("dee"), bob = person("bob");
  stdfs::create_directories(dee.wc);
  ok(dee, {"init"});
  commit(dee, "a.txt", "one\n");
  identity(dee, "dee");
  ok(dee, {"policy", "init"});
  ASSERT_EQ(as(dee, {"init", "--bare", "trusted"}, root).code, 0);
  ok(dee, {"remote", "add", "origin", base() + "/trusted"});
  ok(dee, {"push"});

  clone(bob, base() + "/trusted");
  identity(bob, "bob");
  const std::string bob_file = dir.path() + "/bob.identity";
  ok(bob, {"identity", "export", bob_file});
  const std::string bob_key = key_of(bob);
  ASSERT_EQ(bob_key.size(), 64u);

  auto shadowed = as(dee, {"policy", "grant", bob_file, "--pattern", "main"});
  ASSERT_EQ(shadowed.code, 0) << shadowed.err;
  EXPECT_EQ(shadowed.out, "* Granted bob <bob@example.org> (" + bob_key.substr(0, 12) +
                              ") on main\n  ! rule * comes first and decides main, so this grant changes nothing "
                              "there; grant on that rule instead: vek policy grant " + bob_file +
                              "\n* Applied policy serial 2 (push to publish it)\n");
  ok(dee, {"push"});
  ok(bob, {"pull"});
  commit(bob, "b.txt", "two\n");
  // The warning was right: the rule * decides main.
  EXPECT_TRUE(has(as(bob, {"push"}).out, "key " + bob_key.substr(0, 12) + " may not update main under"));

  auto granted = as(dee, {"policy", "grant", bob_file});
  ASSERT_EQ(granted.code, 0) << granted.err;
  EXPECT_FALSE(has(granted.out, "!")) << granted.out;
  ok(dee, {"push"});
  ok(bob, {"pull"});
  auto accepted = as(bob, {"push"});
  EXPECT_EQ(accepted.code, 0) << accepted.out;

  ok(dee, {"pull"});
  ok(dee, {"policy", "revoke", bob_key.substr(0, 12)});
  ok(dee, {"push"});
  ok(bob, {"pull"});
  commit(bob, "c.txt", "three\n");
  auto revoked = as(bob, {"push"});
  EXPECT_EQ(revoked.code, 1);
  EXPECT_TRUE(revoked.out.ends_with("x Rejected origin/main - key " + bob_key.substr(0, 12) +
                                    " is revoked by this repository's policy and may not update main\n"))
      << revoked.out;
}

}  // namespace
}  // namespace vek::e2e
