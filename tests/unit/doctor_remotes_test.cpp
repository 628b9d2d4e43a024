// doctor's remote lines from what contacting each remote answers: this repository, an unbound
// one, another one, a failure with its hint, or no transport for the URL at all.
#include <gtest/gtest.h>

#include "core/ops/check/doctor.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

using check::DoctorCheck;
using check::DoctorHealth;
using testing::TempDir;

// Doctor reports on other areas too. The filter keeps the order of the lines, which lets the test
// pair line i with case i.
std::vector<DoctorCheck> remote_lines(const std::vector<DoctorCheck>& all) {
  std::vector<DoctorCheck> out;
  for (const DoctorCheck& c : all)
    if (c.area.starts_with("remote")) out.push_back(c);
  return out;
}

TEST(DoctorRemotes, ContactOutcomesBecomeLines) {
  TempDir dir;
  // Points VEK_HOME into the test's own directory. The token set next is the one the contact
  // callback expects to find in its settings.
  testing::EnvVar home{"VEK_HOME", (dir / "user").c_str()};
  testing::EnvVar token{"VEK_TOKEN", "t"};
  auto opened = repo::init(dir / "wc");
  ASSERT_TRUE(opened) << opened.error().to_string();
  Repo& repo = *opened;
  auto own = repo.id();
  ASSERT_TRUE(own);
  const RepoId other = RepoId::random();

  struct Case {
    std::string url;
    // Two layers: an empty optional means that there is no transport for the URL, while a filled
    // one holds what the contact gave, an id or an error.
    std::optional<Result<RepoId>> answer;
    DoctorHealth health;
    std::string message;
    std::optional<std::string> hint;
  };
  // A case's position gives its remote's name, so a row added before the denied one would change
  // the `r4` in its hint. The refused connection's error has a second line, and only the text
  // before the line break may reach the report.
  const std::vector<Case> cases = {
      {"https://h/same", Result<RepoId>(*own), DoctorHealth::Ok, "https://h/same is reachable and is this repository",
       std::nullopt},
      {"https://h/empty", Result<RepoId>(RepoId{}), DoctorHealth::Ok,
       "https://h/empty is reachable and empty; the first push binds it", std::nullopt},
      {"https://h/other", Result<RepoId>(other), DoctorHealth::Fail, "https://h/other is a different repository",
       "check the URL; each repository has its own id"},
      {"https://h/closed", Result<RepoId>(std::unexpected(Error::msg("connect to h: Connection refused\r\nmore"))),
       DoctorHealth::Fail, "connect to h: Connection refused",
       "nothing is listening there: check the URL and port, and that the server is running"},
      // The hint names this remote (r4) where it speaks of "<remote>".
      {"https://h/denied", Result<RepoId>(std::unexpected(Error::msg("https://h/denied/vek/v1/capabilities: HTTP 401: no"))),
       DoctorHealth::Fail, "https://h/denied/vek/v1/capabilities: HTTP 401: no",
       "the server did not accept the token: set one with `vek config remote.r4.token TOKEN` (a token that may push to "
       "the repository)"},
      {"/a/path", std::nullopt, DoctorHealth::Ok, "/a/path (not contacted)", std::nullopt},
  };
  for (bool contact : {true, false}) {
    SCOPED_TRACE(contact ? "contacted" : "offline");
    repo.config.remote_urls.clear();
    // Names run from r0 to r5. With single digits, text order and number order agree; r10 would
    // sort before r2 and break the pairing by index.
    for (std::size_t i = 0; i < cases.size(); ++i) repo.config.remote_urls["r" + std::to_string(i)] = cases[i].url;
    int calls = 0;
    check::DoctorOptions options;
    options.contact_remotes = contact;
    // Takes the place of the network: it counts the calls, checks the token and looks the answer
    // up by URL. An unexpected URL is recorded as a test failure.
    options.contact = [&](const std::string& url, const sync::ConnectionSettings& settings) {
      ++calls;
      EXPECT_EQ(settings.token, std::optional<std::string>("t"));
      for (const Case& c : cases)
        if (c.url == url) return c.answer;
      ADD_FAILURE() << url;
      return std::optional<Result<RepoId>>{};
    };
    auto lines = remote_lines(check::doctor(repo, options));
    ASSERT_EQ(lines.size(), cases.size());
    // The plain path counts as a call too: the callback is asked about it and answers that there
    // is no transport. Offline, the callback must not be reached at all.
    EXPECT_EQ(calls, contact ? static_cast<int>(cases.size()) : 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].url);
      EXPECT_EQ(lines[i].area, "remote r" + std::to_string(i));
      // Offline, each remote gets the same healthy line whatever its answer would have been, so
      // the expected values of the case do not apply.
      if (!contact) {
        EXPECT_EQ(lines[i].message, cases[i].url + " (not contacted)");
        EXPECT_EQ(lines[i].health, DoctorHealth::Ok);
        continue;
      }
      EXPECT_EQ(lines[i].message, cases[i].message);
      EXPECT_EQ(lines[i].health, cases[i].health);
      EXPECT_EQ(lines[i].hint, cases[i].hint);
    }
  }
}

TEST(DoctorRemotes, WorstSeverityIsTheGreatestHealth) {
  using V = std::vector<DoctorCheck>;
  // With no checks at all the result is Ok. In the two lists below the worse entry comes first, so
  // taking the last one's health would fail.
  EXPECT_EQ(check::worst_severity(V{}), DoctorHealth::Ok);
  EXPECT_EQ(check::worst_severity(V{{"a", "m", std::nullopt, DoctorHealth::Warning}, {"b", "m", std::nullopt, DoctorHealth::Ok}}),
            DoctorHealth::Warning);
  EXPECT_EQ(check::worst_severity(V{{"a", "m", std::nullopt, DoctorHealth::Fail}, {"b", "m", std::nullopt, DoctorHealth::Warning}}),
            DoctorHealth::Fail);
}

}  // namespace
}  // namespace vek
