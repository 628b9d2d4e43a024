// The sync server's request checks, apart from any connection: route, endpoint names, methods,
// the push right, the repository id header, log escaping and the bind address's locality.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/repo/repo.hpp"
#include "server/backend.hpp"
#include "server/bind_address.hpp"
#include "server/dispatch.hpp"
#include "server/log.hpp"
#include "server/request.hpp"

namespace vek::server {
namespace {

TEST(ServerRequest, RepoIdHeaderParsesOnlyThirtyTwoHexDigits) {
  const std::string hex = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string value;
    bool parses;
  } cases[] = {
      {hex, true},
      {"  " + hex + "\t", true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {hex.substr(1), false},
      {hex + "0", false},
      {"0g112233445566778899aabbccddeeff", false},
      {"", false},
      {"00000000000000000000000000000000", true},  // parses; binding refuses it later
  };
  for (const auto& c : cases) {
    auto id = parse_repo_id(c.value);
    EXPECT_EQ(id.has_value(), c.parses) << c.value;
    // The upper-case and all-zero rows contain no "ff", so the value is compared for the plain and
    // the padded row, where the blanks must have been trimmed.
    if (id && c.value.find("ff") != std::string::npos) {
      EXPECT_EQ(id->to_hex(), hex);
    }
  }
}

// A target has the shape /repo/vek/v1/endpoint, with a query cut off and both names
// percent-decoded. A wrong shape, including an empty name or an extra segment, is a 404 with an
// empty body; an escape that is malformed or does not decode to UTF-8 is a 400.
TEST(ServerRequest, RouteAndPercentDecoding) {
  struct Case {
    std::string target;
    int status;  // 0: matches
    std::string repo, endpoint;
  } cases[] = {
      {"/site/vek/v1/refs", 0, "site", "refs"},
      {"/site/vek/v1/refs?x=1", 0, "site", "refs"},
      {"/s%69te/vek/v1/ref%73", 0, "site", "refs"},
      {"/a%0Ab/vek/v1/refs", 0, "a\nb", "refs"},
      {"/", 404, "", ""},
      {"/site/vek/v1/refs/", 404, "", ""},
      {"/site/vek/v1/", 404, "", ""},
      {"//vek/v1/refs", 404, "", ""},
      {"/a/b/vek/v1/refs", 404, "", ""},
      {"/site/vek/v2/refs", 404, "", ""},
      {"/%ff/vek/v1/refs", 400, "", ""},
      {"/site/vek/v1/%zz", 400, "", ""},
      {"/site/vek/v1/ref%7", 400, "", ""},
      {"/%c0%af/vek/v1/refs", 400, "", ""},  // an overlong "/" is not UTF-8
  };
  for (const auto& c : cases) {
    // Routing does not judge the names it extracts: "a\nb" matches here, while valid_repo_name
    // refuses it in a later test.
    auto m = match_route(c.target);
    if (c.status == 0) {
      // ASSERT rather than EXPECT, because reading through m without a value would be undefined
      // behaviour.
      ASSERT_TRUE(m.has_value()) << c.target;
      EXPECT_EQ(m->repo, c.repo);
      EXPECT_EQ(m->endpoint, c.endpoint);
    } else {
      ASSERT_FALSE(m.has_value()) << c.target;
      EXPECT_EQ(m.error().status, c.status) << c.target;
      if (c.status == 404) {
        EXPECT_EQ(m.error().body, "") << c.target;
      }
    }
  }
}

// A backend whose repositories cannot be opened but whose push check is the real one. A Job from
// check_request therefore shows that the request passed without any repository having to exist.
class NoRepos final : public Backend {
 public:
  explicit NoRepos(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  std::expected<Repo, Failure> open(std::string_view) const override {
    return std::unexpected(Failure{"no such repository", 404});
  }
  std::expected<void, Failure> authorize(std::string_view, bool is_push, const Headers& h) const override {
    // The server:: qualifier is needed: inside the class, plain authorize finds this member and
    // hides the free function.
    return server::authorize(tokens_, is_push, h);
  }
  void after_push(std::string_view, const std::vector<PushResult>&, const Headers&) const override {}
  std::optional<std::string> default_bookmark(std::string_view) const override { return std::nullopt; }

 private:
  std::vector<std::string> tokens_;
};

// The checks run in a fixed order: endpoint name (404), method (405), push right (401). So POST to
// bogus is a 404, and GET on push is a 405 even without a token. Endpoint names, methods and the
// word "Bearer" are case-sensitive, header names are not. Blanks around the token are dropped, but
// the rest must equal a whole configured token: "s3cre" and "s3cretX" both fail against "s3cret".
TEST(ServerRequest, EndpointMethodAndPushRightInThatOrder) {
  NoRepos backend({"first-token", "s3cret"});
  struct Case {
    std::string method, target;
    Headers headers;
    int status;  // 0: goes to the repository work
    std::string body;
  } cases[] = {
      {"GET", "/site/vek/v1/capabilities", {}, 0, ""},
      {"GET", "/site/vek/v1/Capabilities", {}, 404, "no such endpoint"},
      {"POST", "/site/vek/v1/bogus", {}, 404, "no such endpoint"},
      {"POST", "/site/vek/v1/refs", {}, 405, "refs is GET"},
      {"HEAD", "/site/vek/v1/capabilities", {}, 405, "capabilities is GET"},
      {"GET", "/site/vek/v1/push", {}, 405, "push is POST"},
      {"get", "/site/vek/v1/refs", {}, 405, "refs is GET"},
      {"POST", "/site/vek/v1/negotiate", {}, 0, ""},
      {"POST", "/nowhere/vek/v1/push", {}, 401, "a valid bearer token is required to push"},
      {"POST", "/site/vek/v1/push", {{"Authorization", "Bearer wrong"}}, 401, "a valid bearer token is required to push"},
      {"POST", "/site/vek/v1/push", {{"Authorization", "bearer s3cret"}}, 401, "a valid bearer token is required to push"},
      {"POST", "/site/vek/v1/push", {{"Authorization", "Bearer s3cre"}}, 401, "a valid bearer token is required to push"},
      {"POST", "/site/vek/v1/push", {{"Authorization", "Bearer s3cretX"}}, 401, "a valid bearer token is required to push"},
      {"POST", "/site/vek/v1/push", {{"Authorization", "Bearer "}}, 401, "a valid bearer token is required to push"},
      {"POST", "/site/vek/v1/push", {{"Authorization", "Bearer s3cr\x01t"}}, 401, "a valid bearer token is required to push"},
      {"POST", "/site/vek/v1/push", {{"AUTHORIZATION", "Bearer s3cret"}}, 0, ""},
      {"POST", "/site/vek/v1/push", {{"authorization", "Bearer   s3cret \t"}}, 0, ""},
      {"POST", "/site/vek/v1/push", {{"Authorization", "Bearer first-token"}}, 0, ""},
      // Only the first Authorization header counts.
      {"POST", "/site/vek/v1/push", {{"Authorization", "Bearer no"}, {"Authorization", "Bearer s3cret"}}, 401,
       "a valid bearer token is required to push"},
  };
  for (const auto& c : cases) {
    // The result is a variant: a Job for the repository work to come, or a finished Reply that
    // refuses the request.
    auto d = check_request(backend, c.method, c.target, c.headers);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<Job>(d)) << c.method << " " << c.target;
    } else {
      // Stops here on the wrong alternative, since std::get would throw.
      ASSERT_TRUE(std::holds_alternative<Reply>(d)) << c.method << " " << c.target;
      const auto& r = std::get<Reply>(d);
      EXPECT_EQ(r.status, c.status) << c.target;
      EXPECT_EQ(r.body, c.body) << c.target;
      EXPECT_EQ(r.content_type, kTextType);
    }
  }
}

TEST(ServerRequest, OpenPushNeedsNoTokenAndRepoIdTravelsWithTheJob) {
  // An empty token list means that anyone may push, so no Authorization header is sent below.
  NoRepos open_push({});
  const std::string hex = "0123456789abcdef0123456789abcdef";
  auto d = check_request(open_push, "POST", "/site/vek/v1/push", {{"vek-repo-id", " " + hex + " "}});
  ASSERT_TRUE(std::holds_alternative<Job>(d));
  const Job& job = std::get<Job>(d);
  EXPECT_EQ(job.endpoint, Endpoint::Push);
  EXPECT_EQ(job.name, "site");
  ASSERT_TRUE(job.repo_id.has_value());
  EXPECT_EQ(job.repo_id->to_hex(), hex);
  // The extra byte makes the header 33 characters long and unparsable. The request still becomes a
  // Job, only without a repo_id.
  auto bad = check_request(open_push, "POST", "/site/vek/v1/push", {{"Vek-Repo-Id", hex + "\x7f"}});
  EXPECT_FALSE(std::get<Job>(bad).repo_id.has_value());
}

TEST(ServerRequest, BodyLimitIsLargerForPushOnly) {
  // For push the configured limit applies, here 2^30 bytes (1 GiB); the other endpoints keep
  // kBodyLimit whatever is configured, and so does an unknown endpoint.
  EXPECT_EQ(body_limit("/site/vek/v1/push", std::uint64_t{1} << 30), std::uint64_t{1} << 30);
  EXPECT_EQ(body_limit("/site/vek/v1/negotiate", std::uint64_t{1} << 30), kBodyLimit);
  EXPECT_EQ(body_limit("/site/vek/v1/bogus", std::uint64_t{1} << 30), kBodyLimit);
  EXPECT_EQ(body_limit("/site/vek/v1/push", 10), kBodyLimit);  // never below the protocol's own cap
  Reply r = body_too_large();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(ServerRequest, RepositoryNames) {
  for (std::string ok : {"site", "a.b", "x.", "A-b_9"}) EXPECT_TRUE(valid_repo_name(ok)) << ok;
  // A leading dot is refused though dots elsewhere are fine. "a%2e" holds a literal percent sign,
  // as no decoding happens here, and the last but one shows that non-ASCII letters are refused.
  for (std::string bad : {"", ".vek", "..", "a/b", "a\\b", "a b", "a%2e", "caf\xc3\xa9", "a\nb"})
    EXPECT_FALSE(valid_repo_name(bad)) << bad;
}

TEST(ServerRequest, FailuresArePrefixedAndServerFaultsKeepTheirDetailsOut) {
  Job job{"site", Endpoint::Refs, std::nullopt};
  // finish puts the endpoint and repository name before the failure text, so a 404 still tells the
  // client what was asked for.
  Reply r = finish(job, std::unexpected(Failure{"no such repository", 404}));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "refs of site: no such repository");
  // With a 500 the detail may hold server paths, so the body must not repeat it, unlike the 404
  // above.
  Reply hidden = finish(job, std::unexpected(Failure{"io: open /srv/secret/path: Permission denied", 500}));
  EXPECT_EQ(hidden.status, 500);
  EXPECT_EQ(hidden.body.find("/srv/secret"), std::string::npos) << hidden.body;
  Reply c = crashed(job, "bad\nthing");
  EXPECT_EQ(c.status, 500);
  // A newline in the text given to crashed must not reach the reply body.
  EXPECT_EQ(c.body.find('\n'), std::string::npos);

  // A plain message counts as the client's error and keeps its text; an errno failure counts as
  // the server's.
  EXPECT_EQ(error_status(Error::msg("x")).status, 400);
  EXPECT_EQ(error_status(Error::from_errno(EACCES)).status, 500);
  EXPECT_EQ(error_status(Error::msg("what it says")).message, "what it says");
}

TEST(ServerRequest, LogEscapesControlCharacters) {
  EXPECT_EQ(escape_for_log("plain text"), "plain text");
  // A raw newline would start a second log line that looks like the server's own; it becomes the
  // four characters \x0a instead.
  EXPECT_EQ(escape_for_log("a\nvek-server: forged"), "a\\x0avek-server: forged");
  EXPECT_EQ(escape_for_log("\x1b[31mred\x7f"), "\\x1b[31mred\\x7f");
  // Backslashes are doubled so that a literal "\x0a" in the input stays distinct from an escaped
  // newline.
  EXPECT_EQ(escape_for_log("back\\slash"), "back\\\\slash");
}

TEST(ServerRequest, LoopbackByExactHost) {
  struct Case {
    std::string bind;
    bool local;
  } cases[] = {
      {"127.0.0.1:8890", true},   {"127.1.2.3:1", true},         {"localhost:9000", true},
      {"[::1]:9000", true},       {"0.0.0.0:8890", false},       {"192.168.1.2:80", false},
      {"localhost.evil.net:80", false}, {"127.evil.net:80", false}, {"[::]:80", false},
      {"1:1", false},             {"nonsense", false},           {"[::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_bind(c.bind), c.local) << c.bind;
}

}  // namespace
}  // namespace vek::server

#include "server/net/connection.hpp"

namespace vek::server::net {
namespace {

TEST(ServerBodyBudget, RefusesPastItsLimitAndTakesBackWhatIsGiven) {
  BodyBudget budget(100);
  EXPECT_TRUE(budget.take(60));
  // 60 + 41 would be 101, over the limit of 100. The refused take must leave the count at 60, or
  // the take of 40 below would fail.
  EXPECT_FALSE(budget.take(41));
  {
    ASSERT_TRUE(budget.take(40));
    // The hold does not take anything itself: the 40 must already be taken, and its destructor
    // gives them back.
    BudgetHold hold(budget, 40);  // holds what was taken
    EXPECT_TRUE(budget.take(0));
    EXPECT_FALSE(budget.take(1));  // 60 taken plus the 40 held
    // Both objects are destroyed at the end of the block, but only the new owner may return the
    // 40.
    BudgetHold moved = std::move(hold);
    EXPECT_FALSE(budget.take(1));  // moving does not give back twice
  }
  // Succeeds because leaving the block brought the count back to 60; it is 100 again after this.
  EXPECT_TRUE(budget.take(40));
  budget.give(100);
  EXPECT_TRUE(budget.take(100));
  // The largest 64-bit value: with 100 already taken, a plain sum would wrap round to 99 and seem
  // to fit.
  EXPECT_FALSE(budget.take(std::uint64_t(-1)));
}

}  // namespace
}  // namespace vek::server::net

namespace vek::server {
namespace {

// A format-1 repository is opened (and so upgraded) under the server's lock of its name; others
// are opened without taking it.
TEST(ServerBackend, FormatOneRepositoriesOpenUnderTheirLock) {
  namespace stdfs = std::filesystem;
  // The process id keeps test processes running at the same time apart; remove_all clears what an
  // earlier run with the same id left behind.
  stdfs::path root = stdfs::temp_directory_path() / ("vek-backend-" + std::to_string(::getpid()));
  stdfs::remove_all(root);
  for (const char* name : {"old", "new"}) {
    stdfs::create_directories(root / name);
    ASSERT_TRUE(repo::init(root / name).has_value());
  }
  // Overwriting the format file turns the freshly made repository into a format-1 one. The
  // temporary stream closes at the end of the statement, so the content is on file before the
  // backend reads it.
  std::ofstream(root / "old" / ".vek" / "format") << kFormat1;
  std::vector<std::string> locked;
  ServerState state;
  // Records each name asked for, then hands out the real lock. It captures locked and state by
  // reference, so both are declared before the backend that uses it.
  LockOf lock_of = [&](std::string_view name) {
    locked.emplace_back(name);
    return repo_lock(state, name);
  };
  DirectoryBackend backend(root, {}, lock_of);
  // The current-format repository goes first, while the list is still empty, so any lock taken for
  // it would show.
  auto fresh = backend.open("new");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_TRUE(locked.empty());
  auto old = backend.open("old");
  ASSERT_TRUE(old.has_value()) << old.error().message;
  EXPECT_EQ(locked, std::vector<std::string>{"old"});
  // Reading the file back shows that opening did the upgrade on disk, not just in memory.
  std::ifstream in(root / "old" / ".vek" / "format");
  std::string format((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(format, kFormat2);
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace vek::server
