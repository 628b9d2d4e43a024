// vek proposal show, vek seal --proposal and vek proposal land against a hub on 127.0.0.1: the
// hub's JSON routes answered by the test, the hub repository served by `vek serve` behind it,
// and the client a clone of that repository through the hub's URL.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <variant>

#include "core/fs/fs.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/trust.hpp"
#include "tests/e2e/fake_hub.hpp"
#include "tests/e2e/repo_fixture.hpp"
#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

// Runs the proposal commands as child processes and checks three things: what they print, which
// requests reach the hub, and where main ends up in both repositories. The fixture prepares the
// hub repository, the server, the client clone and an identity. Each hub test then sets the JSON
// answer at this route, calls run() in the client and compares the heads that main_heads() reads
// from disk. The client and the hub repository are checked separately, because landing must move
// both and a refusal must move neither. A second, smaller fixture covers URLs that are refused
// without a hub.
constexpr const char* kApi = "/api/v1/repos/team/proj/proposals/7";

// Googletest builds a new fixture for each test, so each one starts from the same state: main is
// at base_change in both repositories, and feature is stored only on the hub side. The client
// paths are initialised from dir, which belongs to a base class and so exists before these
// members.
class ProposalCommandTest : public ServeTest {
 protected:
  FakeHub hub;
  std::unique_ptr<ServeProcess> server;
  std::string client = dir.path() + "/client";
  std::string client_home = dir.path() + "/client-home";
  // Both are filled in by SetUp, so they hold no useful value in member initialisers.
  Hash base_change, feature;  // main's head on the hub, and the proposal's one change above it

  // The order matters: the repository must hold both changes before it is served, and main must be
  // back at base before the clone, or the client would start out with feature. A fatal assertion
  // here ends SetUp and the test body is not run.
  void SetUp() override {
    ServeTest::SetUp();
    ASSERT_TRUE(hub.listening());
    make_repo("proj");
    std::ofstream(root + "/proj/a.txt") << "a\n";
    ASSERT_EQ(vek_in(root + "/proj", {"commit", "-m", "base"}).code, 0);
    // main_heads() returns an empty list when it can't read main, so the size is checked before
    // at(0), which would throw.
    ASSERT_EQ(main_heads(root + "/proj").size(), 1u);
    base_change = main_heads(root + "/proj").at(0);
    // The proposal's change, an edit of base's file, is on the hub but not on main: the client
    // lacks it until asked.
    std::ofstream(root + "/proj/a.txt") << "a\nfeature\n";
    ASSERT_EQ(vek_in(root + "/proj", {"commit", "-m", "add feature\n\nwith a body"}).code, 0);
    ASSERT_EQ(main_heads(root + "/proj").size(), 1u);
    feature = main_heads(root + "/proj").at(0);
    // Only the bookmark moves back. The feature change stays in the store, where a client can
    // still fetch it by its hash.
    auto back = vek_in(root + "/proj", {"bookmark", "set", "main", "#" + base_change.to_hex()});
    ASSERT_EQ(back.code, 0) << back.err;

    server = serve();
    ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
    // Requests below /team/proj/ go to the server as /proj/, so repo_url() leads to root/proj
    // while the proposal route stays with the test's own answers.
    hub.forward("/team/proj/", port, "/proj/");

    ::setenv("VEK_HOME", client_home.c_str(), 1);
    // The clone runs inside the test process rather than in a child, so this process itself needs
    // VEK_HOME and the sync services before the call.
    sync::install_sync_services();
    auto cloned = sync::clone(repo_url(), client, std::nullopt, {});
    ASSERT_TRUE(cloned.has_value()) << cloned.error().to_string();
    // This has to follow the clone, since run() starts in the client directory. The identity goes
    // to client_home, the same home that the later seal commands use.
    auto me = run({"identity", "create", "--name", "ada", "--email", "ada@example.org"});
    ASSERT_EQ(me.code, 0) << me.err;
  }

  std::string repo_url() const { return hub.base() + "/team/proj"; }
  // This is the page address a user would pass, ending in proposal/7. The command has to turn it
  // into the different path in kApi.
  std::string proposal_url() const { return repo_url() + "/proposal/7"; }

  RunResult run(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    RunOptions opt;
    opt.cwd = client;
    opt.env = {{"VEK_HOME", client_home}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"LC_ALL", std::nullopt},
               {"LC_CTYPE", std::nullopt}, {"VEK_TOKEN", std::nullopt}, {"VEK_CA", std::nullopt}};
    // Entries from the caller come after the defaults and have to win over them. The show test
    // depends on this: VEK_TOKEN is first listed without a value, then given one, and the hub must
    // see the given one.
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    return run_vek(args, opt);
  }

  // Opens the repository anew on each call, so it sees what child processes have just written. A
  // repository that can't be opened records a test failure; a missing view, bookmark or state just
  // gives an empty list, which callers catch by comparing with exact heads or checking the size.
  static std::vector<Hash> main_heads(const std::string& repo_dir) {
    auto r = Repo::open(repo_dir, fs::posix());
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      return {};
    }
    auto view = r->current_view();
    if (!view || !view->bookmarks.contains("main")) return {};
    // The bookmark names a state, and the store resolves that state to its list of head changes.
    auto heads = r->store.get_state(view->bookmarks.at("main"));
    return heads ? *heads : std::vector<Hash>{};
  }

  // A proposal document, its keys in no particular order.
  std::string document(const std::string& state, const std::string& landable, const std::string& projected) const {
    // state is put between quotes here, but landable and projected are pasted in as raw JSON, so
    // callers pass text such as true or []. The blocker is listed whatever landable says. Inside
    // the raw strings \n stays a JSON escape and is not a line break.
    return R"({"title":"Add the feature","state":")" + state + R"(","number":7,"target":"main","author":"bob",)" +
           R"("landable":)" + landable + R"(,"conflicted":false,"blockers":["needs a second review"],)" +
           R"("changes":[{"message":"add feature\n\nwith a body","hash":")" + feature.to_hex() + R"("}],)" +
           R"("approvals":[{"sealed":true,"account":"carol"},{"account":"dave","sealed":false}],)" +
           R"("projected_heads":)" + projected + "}";
  }
  std::string projected(const Hash& h) const { return "[\"" + h.to_hex() + "\"]"; }
};

// The text form cuts the message to its first line and the hash to 12 digits, and words each
// approval by its sealed flag: carol (true) is approved, dave (false) is pending. The JSON form
// keeps the full message and hash and sorts the keys at every level, though document() supplies
// them unsorted.
TEST_F(ProposalCommandTest, ShowAsTextAndAsSortedJson) {
  hub.answer(kApi, 200, document("open", "true", projected(feature)));
  // The extra slash at the end must not change the route: the answer is registered only at kApi.
  auto text = run({"proposal", "show", proposal_url() + "/"}, {{"VEK_TOKEN", "loopback-token"}});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "* Proposal #7 Add the feature\n"
            "  state    open\n"
            "  target   main\n"
            "  author   bob\n"
            "  changes  1\n"
            "  " + feature.to_hex_prefix(12) + " add feature\n"
            "  blocked: needs a second review\n"
            "  * approved carol\n"
            "  pending seal dave\n");
  auto requests = hub.answered();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers["accept"], "application/json");
  // On this machine the environment's token goes along.
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer loopback-token");

  auto json = run({"proposal", "show", proposal_url(), "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, R"({"approvals":[{"account":"carol","sealed":true},{"account":"dave","sealed":false}],)"
                      R"("author":"bob","blockers":["needs a second review"],)"
                      R"("changes":[{"hash":")" + feature.to_hex() + R"(","message":"add feature\n\nwith a body"}],)"
                      R"("conflicted":false,"landable":true,"number":7,"projected_heads":)" + projected(feature) +
                          R"(,"state":"open","target":"main","title":"Add the feature"})" + "\n");
  // answered() keeps earlier requests, so index 1 is the --json run. That run passed no token, and
  // none may be sent.
  EXPECT_FALSE(hub.answered().at(1).headers.contains("authorization"));
}

TEST_F(ProposalCommandTest, AnswersThatAreNotAProposal) {
  struct Case {
    int status;
    std::string body, err_start;
  };
  // In turn: no JSON at all, a valid object followed by more text, 100 nested arrays against a
  // limit of 64, and an error status whose body is valid JSON. For the last one the message starts
  // with the requested address.
  const Case cases[] = {
      {200, "<html><body>Sign in</body></html>", "error: the hub did not answer with JSON: "},
      {200, "{\"number\":7} and more", "error: the hub did not answer with JSON: "},
      {200, std::string(100, '[') + std::string(100, ']'),
       "error: the hub did not answer with JSON: the answer nests deeper than 64 levels"},
      {404, "{\"message\":\"no such proposal\"}", "error: " + hub.base() + kApi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    hub.answer(kApi, c.status, c.body);
    // All three commands read the same document, so each must refuse it in the same way. --force
    // does not get land past an unreadable answer.
    for (const auto& args : {std::vector<std::string>{"proposal", "show", proposal_url()},
                             std::vector<std::string>{"proposal", "land", proposal_url(), "--force"},
                             std::vector<std::string>{"seal", "--proposal", proposal_url()}}) {
      auto r = run(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    }
  }
  EXPECT_EQ(main_heads(client), std::vector<Hash>{base_change});
}

// The document says the proposal is not landable and has no projection; neither stops sealing. The
// client does not have feature yet, so the command must fetch it before it can sign.
TEST_F(ProposalCommandTest, SealFetchesSealsAndPushes) {
  hub.answer(kApi, 200, document("open", "false", "[]"));
  auto r = run({"seal", "--proposal", proposal_url()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Each change is named before it is sealed, with its message as stored here.
  EXPECT_EQ(r.out, "  " + feature.to_hex_prefix(12) + " add feature\n"
                   "* Sealed 1 change of the proposal and pushed the seal to origin\n");
  auto hub_repo = Repo::open(root + "/proj", fs::posix());
  ASSERT_TRUE(hub_repo.has_value());
  auto status = repo::change_signature_status(*hub_repo, feature);
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  // Read from the hub's repository, this shows that the seal was pushed and not just stored in the
  // client. Any status except unsigned passes.
  EXPECT_FALSE(std::holds_alternative<SignatureUnsigned>(*status));

  // Sealing the same change a second time still succeeds and reports it as sealed and pushed.
  auto json = run({"seal", "--proposal", proposal_url(), "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "{\"sealed\":[\"" + feature.to_hex() + "\"],\"pushed\":true}\n");

  // One entry has a hash too short to name a change and the other has none. Neither counts, so
  // nothing is left to seal and the command fails.
  hub.answer(kApi, 200, R"({"state":"open","changes":[{"hash":"abc"},{"message":"no hash"}]})");
  auto none = run({"seal", "--proposal", proposal_url()});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "error: the proposal has no changes to seal\n");
}

// No --force is needed, although the document still lists a blocker: the landable flag decides.
TEST_F(ProposalCommandTest, LandsAnOpenLandableProposal) {
  hub.answer(kApi, 200, document("open", "true", projected(feature)));
  auto r = run({"proposal", "land", proposal_url()});
  ASSERT_EQ(r.code, 0) << r.err;
  // As pull does: a working copy clean on main's old heads takes the landed state.
  EXPECT_TRUE(r.out.ends_with("* Pushed origin/main - landed proposal\n  i working copy updated\n")) << r.out;
  EXPECT_EQ(main_heads(client), std::vector<Hash>{feature});
  EXPECT_EQ(main_heads(root + "/proj"), std::vector<Hash>{feature});
  EXPECT_EQ(read_file(client + "/a.txt"), "a\nfeature\n");
  auto status = run({"status"});
  EXPECT_TRUE(status.out.ends_with("\n  * nothing to commit, working copy clean\n")) << status.out;
}

// Uncommitted work stays where it is, as with pull, and both land and status say the files are
// not main's.
TEST_F(ProposalCommandTest, LandLeavesUncommittedWorkAndSaysSo) {
  // The new file does not overlap with the proposal, which edits a.txt. Its presence alone keeps
  // the working copy from being updated, so a.txt keeps its old text while main moves to feature.
  std::ofstream(client + "/notes.txt") << "mine\n";
  hub.answer(kApi, 200, document("open", "true", projected(feature)));
  auto r = run({"proposal", "land", proposal_url()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("* Pushed origin/main - landed proposal\n"
                              "  i the working copy stays on the old state of main; run vek checkout to update the "
                              "working copy\n"))
      << r.out;
  EXPECT_EQ(main_heads(client), std::vector<Hash>{feature});
  EXPECT_EQ(read_file(client + "/a.txt"), "a\n");
  EXPECT_EQ(read_file(client + "/notes.txt"), "mine\n");
  auto status = run({"status"});
  EXPECT_NE(status.out.find("\n  ! main is ahead of the working copy's base; run `vek checkout` to update the working "
                            "copy\n"),
            std::string::npos)
      << status.out;
}

TEST_F(ProposalCommandTest, RefusalsLeaveTheBookmarkAlone) {
  struct Case {
    std::string doc;
    bool force;
    std::string err;
  };
  // --force skips the checks on state and landable, as the fourth case shows by getting past both,
  // but not the checks on the projection. In the last case the projection holds only base_change,
  // so landing it would leave main without feature.
  const Case cases[] = {
      {document("merged", "true", projected(feature)), false,
       "error: the proposal is merged, not open (use --force to land anyway)\n"},
      {document("open", "false", projected(feature)), false,
       "error: the hub says the proposal cannot land yet: needs a second review (use --force to land anyway)\n"},
      {document("open", "true", "[]"), false,
       "error: the hub has not computed the projected state yet; try again shortly\n"},
      {document("merged", "false", "[]"), true,
       "error: the hub has not computed the projected state yet; try again shortly\n"},
      // A projection that drops main's head, even with --force.
      {document("open", "true", "[\"" + base_change.to_hex() + "\"]"), true,
       "error: the hub's projected state leaves out " + feature.to_hex_prefix(12) +
           ", a change of the proposal: not landing it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    hub.answer(kApi, 200, c.doc);
    std::vector<std::string> args{"proposal", "land", proposal_url()};
    if (c.force) args.push_back("--force");
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(main_heads(client), std::vector<Hash>{base_change});
    EXPECT_EQ(main_heads(root + "/proj"), std::vector<Hash>{base_change});
  }
}

TEST_F(ProposalCommandTest, ProjectionMustKeepTheTargetsHead) {
  // The hub moved main on past the proposal's base; a projection from the old base would drop it.
  std::ofstream(root + "/proj/c.txt") << "c\n";
  auto moved = vek_in(root + "/proj", {"commit", "-m", "hotfix"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  const std::vector<Hash> hub_main = main_heads(root + "/proj");
  // main may have several heads and their order is not assumed, so the hotfix is found as the one
  // that is neither base_change nor feature.
  const auto other = std::find_if(hub_main.begin(), hub_main.end(),
                                  [&](const Hash& h) { return h != base_change && h != feature; });
  ASSERT_NE(other, hub_main.end());
  const Hash hotfix = *other;
  hub.answer(kApi, 200, document("open", "true", projected(feature)));
  auto r = run({"proposal", "land", proposal_url(), "--force"});
  EXPECT_EQ(r.code, 1);
  // The client's own main is still at base_change, so naming the hotfix shows that land compares
  // the projection with the hub's current main.
  EXPECT_EQ(r.err, "error: the hub's projected state leaves out " + hotfix.to_hex_prefix(12) +
                       ", a current head of main: not landing it\n");
  EXPECT_EQ(main_heads(root + "/proj"), hub_main);
  EXPECT_EQ(main_heads(client), std::vector<Hash>{base_change});
}

// What needs no hub: the repository is opened first, and a URL that names no proposal on an
// http(s) hub is refused before any request.
class ProposalUrlTest : public E2eRepoTest {};

// The first URL lacks the proposal segment. In the second, "proposal" is the host, so owner and
// name are missing. The last two have no http or https scheme, even though one path looks like the
// hub's own route. The first message also shows the URL without its final slash.
TEST_F(ProposalUrlTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"proposal", "show", "https://hub.example/team/proj/7/"},
       "error: https://hub.example/team/proj/7 is not a proposal URL (…/OWNER/NAME/proposal/N)\n"},
      {{"proposal", "land", "http://proposal/1", "--force"}, "error: http://proposal/1 is not a proposal URL\n"},
      {{"seal", "--proposal", "../other/team/proj/proposal/1"},
       "error: ../other/team/proj/proposal/1 is not a proposal URL: a hub is reached over http:// or https://\n"},
      {{"proposal", "show", "file:///srv/api/v1/repos/team/proj/proposals/1", "--json"},
       "error: file:///srv/api/v1/repos/team/proj/proposals/1 is not a proposal URL: a hub is reached over http:// or "
       "https://\n"},
  };
  for (const Case& c : cases) {
    auto r = vek(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Outside a repository there are no settings for the hub: that comes first.
  auto outside = vek_in(dir.path(), {"proposal", "show", "https://hub.example/team/proj/proposal/1"});
  EXPECT_EQ(outside.code, 1);
  EXPECT_TRUE(outside.err.starts_with("error: opening repository: ")) << outside.err;
}

}  // namespace
}  // namespace vek::e2e
