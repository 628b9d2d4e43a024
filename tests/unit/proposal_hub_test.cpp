// The proposal client against a repository: which token a hub request carries, one read of the
// hub through an installed reader, the changes brought in from the hub repository (here a
// repository on this machine), and the check of the projected state before landing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ops/proposal/hub.hpp"
#include "core/ops/proposal/land.hpp"
#include "core/ops/sync/remote.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

TEST(ProposalToken, EnvironmentTokenOnlyWhereItIsSafe) {
  struct Case {
    std::string url;
    bool host_configured, allowed;
  };
  const Case cases[] = {
      {"https://hub.example/o/n", false, true},
      {"http://hub.example/o/n", false, false},
      {"http://hub.example/o/n", true, true},
      {"http://127.0.0.1:8080/o/n", false, true},
      {"http://localhost/o/n", false, true},
      {"http://[::1]:9/o/n", false, true},
      {"http://127.0.0.1.evil.example/o/n", false, false},
      {"ftp://hub.example/o/n", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(proposal::environment_token_allowed(c.url, c.host_configured), c.allowed)
        << c.url << (c.host_configured ? " (host configured)" : "");
}

class ProposalHub : public StatesRepoFixture {
 protected:
  EnvVar token{"VEK_TOKEN", "env-secret"};
  EnvVar ca{"VEK_CA", nullptr};
  std::vector<std::pair<std::string, std::optional<std::string>>> requests;
  std::string answer = "{}";

  void SetUp() override {
    proposal::set_hub_reader([this](std::string_view url, const sync::ConnectionSettings& s) -> Result<Bytes> {
      requests.emplace_back(std::string(url), s.token);
      return to_bytes(answer);
    });
  }
  void TearDown() override { proposal::set_hub_reader(nullptr); }
};

TEST_F(ProposalHub, TokenOfEachRequest) {
  Repo r = init_repo();
  r.config.remote_urls["hub"] = "http://hub.example/team/proj/";
  r.config.remote_urls["other"] = "https://secure.example/x/y";
  r.config.remote_tokens["other"] = "configured-secret";
  struct Case {
    std::string url;
    std::optional<std::string> token;
    bool warned;
  };
  const Case cases[] = {
      // A remote names this repository: the environment's token, as for that remote.
      {"http://hub.example/team/proj/proposal/1", "env-secret", false},
      // Another repository on a host a remote names.
      {"http://hub.example/team/other/proposal/1", "env-secret", false},
      // A host nobody configured, over plain http: held back, and said so.
      {"http://stranger.example/o/n/proposal/1", std::nullopt, true},
      {"https://stranger.example/o/n/proposal/1", "env-secret", false},
      {"http://127.0.0.1:9/o/n/proposal/1", "env-secret", false},
      // A remote's own token goes with its own repository.
      {"https://secure.example/x/y/proposal/2", "configured-secret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    requests.clear();
    auto got = proposal::fetch(r, c.url);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].second, c.token);
    EXPECT_EQ(!got->warnings.empty(), c.warned);
    for (const std::string& w : got->warnings) EXPECT_EQ(w.find("env-secret"), std::string::npos);
  }
}

TEST_F(ProposalHub, OneReadOfTheApiUrl) {
  Repo r = init_repo();
  answer = R"({"number":7,"title":"T"} )";
  auto got = proposal::fetch(r, "https://hub.example/team/proj/proposal/7/");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "https://hub.example/api/v1/repos/team/proj/proposals/7");
  EXPECT_EQ(got->repo_url, "https://hub.example/team/proj");
  EXPECT_EQ(proposal::integer_field(got->doc, "number"), 7);

  answer = "<html>Sign in</html>";
  auto html = proposal::fetch(r, "https://hub.example/team/proj/proposal/7");
  ASSERT_FALSE(html.has_value());
  EXPECT_TRUE(html.error().to_string().starts_with("the hub did not answer with JSON: ")) << html.error().to_string();

  // The request's own failure passes through as it is; a bad URL sends nothing.
  proposal::set_hub_reader([](std::string_view, const sync::ConnectionSettings&) -> Result<Bytes> {
    return fail_msg("https://hub.example/api: HTTP 404: not found");
  });
  auto missing = proposal::fetch(r, "https://hub.example/team/proj/proposal/8");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "https://hub.example/api: HTTP 404: not found");
  requests.clear();
  EXPECT_FALSE(proposal::fetch(r, "https://hub.example/team/proj").has_value());
  EXPECT_TRUE(requests.empty());

  // The client's refusal of an answer past the cap reads as the others beyond the caps do.
  proposal::set_hub_reader([](std::string_view url, const sync::ConnectionSettings& s) -> Result<Bytes> {
    return fail_msg(std::string(url) + ": the reply is larger than " + std::to_string(s.reply_limit) + " bytes");
  });
  auto huge = proposal::fetch(r, "https://hub.example/team/proj/proposal/9");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().to_string(), "the hub did not answer with JSON: the answer is larger than 16777216 bytes");
}

TEST_F(ProposalHub, BringsInOnlyWhatIsMissing) {
  Repo hub = init_repo("hub");
  const Hash a = put_change(hub, {}, "a");
  const Hash b = put_change(hub, {a}, "b");
  Repo r = init_repo();
  const std::string hub_path = (dir / "hub").string();

  ASSERT_TRUE(proposal::open_remote(r, hub_path, {b}).has_value());
  EXPECT_TRUE(r.store.contains(a));
  EXPECT_TRUE(r.store.contains(b));
  EXPECT_TRUE(proposal::missing_hashes(r.store, std::vector<Hash>{b, a, b}).empty());

  // Everything stored: no connection, so an unreachable hub repository is no failure.
  auto again = proposal::open_remote(r, (dir / "gone").string(), {a, b});
  EXPECT_TRUE(again.has_value()) << again.error().to_string();

  // The hub's failure is the command's; nothing else changes.
  const Hash stray = put_change(r, {}, "only here");
  Repo other = init_repo("other");
  auto refused = proposal::open_remote(other, hub_path, {stray});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(other.store.contains(stray));
  EXPECT_EQ(proposal::missing_hashes(other.store, std::vector<Hash>{stray, a, stray}),
            (std::vector<Hash>{stray, a, stray}));
}

// A hub repository that answers every request with nothing: it names no change to send.
class SilentHub final : public sync::Transport {
 public:
  std::vector<Hash>* wanted;
  explicit SilentHub(std::vector<Hash>* w) : wanted(w) {}
  Result<RepoId> capabilities() override { return RepoId{}; }
  Result<RefsReply> refs() override { return RefsReply{}; }
  Result<std::vector<Hash>> negotiate(const std::vector<Hash>&, const std::vector<Hash>& want) override {
    *wanted = want;
    return std::vector<Hash>{};
  }
  Result<Bundle> fetch(const std::vector<Hash>&, std::optional<std::uint64_t>) override { return Bundle{}; }
  Result<std::vector<BundleObject>> objects(const std::vector<Hash>&) override { return std::vector<BundleObject>{}; }
  Result<Bundle> checkpoint(const std::vector<Hash>&) override { return Bundle{}; }
  Result<std::vector<Hash>> shallow(const std::vector<Hash>&, std::uint32_t) override { return std::vector<Hash>{}; }
  Result<std::vector<PushResult>> push(Bundle, std::vector<RefUpdate>, std::optional<SignedPolicy>,
                                       std::vector<TagRef>) override {
    return std::vector<PushResult>{};
  }
};

TEST_F(ProposalHub, AHubThatSendsTooLittleIsAFailure) {
  std::vector<Hash> wanted;
  sync::set_http_opener([&](std::string_view, const sync::ConnectionSettings&) -> Result<std::unique_ptr<sync::Transport>> {
    return std::unique_ptr<sync::Transport>(std::make_unique<SilentHub>(&wanted));
  });
  Repo r = init_repo();
  const Hash stored = put_change(r, {}, "here");
  Repo other = init_repo("other");
  const Hash absent = put_change(other, {}, "elsewhere");
  auto got = proposal::open_remote(r, "https://hub.example/o/n", {stored, absent});
  sync::set_http_opener(nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "the hub repository https://hub.example/o/n did not send change " + absent.to_hex());
  // The whole list is asked for, not only what is missing.
  EXPECT_EQ(wanted, (std::vector<Hash>{stored, absent}));
}

TEST_F(ProposalHub, ProjectionKeepsTheTargetsHeads) {
  Repo r = init_repo();
  const Hash base = put_change(r, {}, "base");
  const Hash mine = put_change(r, {base}, "mine");
  const Hash theirs = put_change(r, {base}, "theirs");
  const Hash merged = put_change(r, {mine, theirs}, "merged");
  auto made = r.set_bookmark("main", std::vector<Hash>{mine});
  ASSERT_TRUE(made.has_value()) << made.error().to_string();

  struct Case {
    std::vector<Hash> projected, changes;
    bool lands;
  };
  const Case cases[] = {
      {{merged}, {theirs}, true},
      {{mine, theirs}, {theirs}, true},
      // The hub would take main back to before `mine`.
      {{theirs}, {theirs}, false},
      // Or land something other than the proposal's change.
      {{mine}, {theirs}, false},
  };
  for (const Case& c : cases) {
    proposal::LandPlan plan{"main", c.projected, c.changes};
    auto checked = proposal::check_projection(r, plan, "hub");
    EXPECT_EQ(checked.has_value(), c.lands) << (checked ? "" : checked.error().to_string());
  }
  // A target this repository has no bookmark for has no heads to keep.
  proposal::LandPlan fresh{"release", {theirs}, {theirs}};
  EXPECT_TRUE(proposal::check_projection(r, fresh, "hub").has_value());
}

}  // namespace
}  // namespace vek::testing
