// Push end to end through the library between repositories in temporary directories: a clone
// pushes to its origin over the local transport, and the origin applies what it receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <variant>
#include <map>
#include <set>

#include "core/attest/attestation.hpp"
#include "core/fs/fs.hpp"
#include "core/identity/signature.hpp"
#include "core/objects/state_object.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/push.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/repo/apply_push.hpp"
#include "core/repo/repo.hpp"
#include "tests/e2e/vek_runner.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/ops/trust/policy_edits.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

// Pushes are exercised between two repositories on disk: `up`, created with the vek command, and
// `wc`, a clone of it made through the library. Tests change either side with vek commands, push
// in-process through sync::push or sync::push_delete, then compare the returned results with the
// heads, stored objects and last operation on both sides. The helpers that read or push open the
// repository anew, so they see what the commands have written. The policy tests extend this setup
// with a signing key and a trust policy on the remote, while the receiving side is also driven
// directly through repo::apply_push.
class PushTest : public ::testing::Test {
 protected:
  // Stays the first member: the paths below are initialized from dir.path(), and members are
  // initialized in declaration order.
  TempDir dir;
  std::string up = dir.path() + "/up";
  std::string wc = dir.path() + "/wc";
  // Shared by the vek commands (as VEK_HOME) and by repositories opened in-process, so an identity
  // created through one is found by the other.
  std::string home = dir.path() + "/home";

  // The clone comes after the first commit, so both sides start with the same heads on main and
  // later differences come from the test itself.
  void SetUp() override {
    stdfs::create_directories(up);
    ASSERT_EQ(vek_in(up, {"init"}).code, 0);
    write(up + "/a.txt", "one\n");
    ASSERT_EQ(vek_in(up, {"commit", "-m", "first"}).code, 0);
    auto cloned = sync::clone(up, wc, std::nullopt, {});
    ASSERT_TRUE(cloned) << cloned.error().to_string();
  }

  RunResult vek_in(const std::string& cwd, const std::vector<std::string>& args) {
    RunOptions opt;
    opt.cwd = cwd;
    opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"LC_ALL", std::nullopt}};
    return run_vek(args, opt);
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Binds the repository to the same user directory that vek_in passes to the commands. The
  // returned Repo is separate from those opened before it, so tests call this again after a
  // command has changed the repository.
  Repo open(const std::string& where) {
    auto r = Repo::open(where, fs::posix());
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r).with_user_dir(home);
  }
  // Commits a change to `file` in `where` and returns the bookmark's heads afterwards.
  std::vector<Hash> commit(const std::string& where, const std::string& file, const std::string& message) {
    // The message doubles as the file's content, so commits with different messages to one file
    // also differ in content. The conflict test relies on this with "theirs" and "ours" in a.txt.
    write(where + "/" + file, message + "\n");
    auto c = vek_in(where, {"commit", "-m", message});
    EXPECT_EQ(c.code, 0) << c.err;
    return heads(where, "main");
  }
  // A bookmark names a state by hash, and the heads are read from that state object. A missing
  // bookmark gives an empty list, which is how the deletion test sees that `dev` is gone from the
  // remote.
  std::vector<Hash> heads(const std::string& where, const std::string& bookmark) {
    Repo r = open(where);
    auto view = r.current_view();
    EXPECT_TRUE(view);
    auto it = view->bookmarks.find(bookmark);
    if (it == view->bookmarks.end()) return {};
    return r.store.get_state(it->second).value();
  }
  std::string last_op(const std::string& where) { return open(where).current_op().value().second.command; }
  // The operation's hash. An equal value before and after a push shows that no operation was
  // recorded in between.
  Hash op_head(const std::string& where) { return open(where).current_op().value().first; }
  // For pushes expected to return results. An item the remote turns down is still a result, with
  // ok false and a reason; only a push that fails as a whole is an error, which fails the test
  // here and gives an empty list.
  std::vector<PushResult> push(const std::string& bookmark, bool force = false) {
    Repo r = open(wc);
    auto out = sync::push(r, "origin", bookmark, sync::PushOptions{force, {}});
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? *out : std::vector<PushResult>{};
  }
  // For pushes expected to fail as a whole. The text "pushed" stands for an unexpected success, so
  // that comparing it with the wanted message fails readably.
  std::string push_error(const std::string& bookmark, bool force) {
    Repo r = open(wc);
    auto out = sync::push(r, "origin", bookmark, sync::PushOptions{force, {}});
    return out ? "pushed" : out.error().to_string();
  }
};

// Covers the three outcomes of a push without a policy: moving a bookmark forward, creating one,
// and finding nothing to send.
TEST_F(PushTest, CreatesFastForwardsAndAnswersUnchangedWithoutARequest) {
  // Fast-forward of main.
  const auto ahead = commit(wc, "b.txt", "second");
  auto results = push("main");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (PushResult{"main", true, ""}));
  EXPECT_EQ(heads(up, "main"), ahead);
  // Each side records its own operation: the receiver names what it took, the pusher names its
  // command.
  EXPECT_EQ(last_op(up), "push received: main");
  EXPECT_EQ(last_op(wc), "vek push origin");
  {
    Repo r = open(wc);
    auto view = r.current_view().value();
    // The pusher's record of origin's main must advance with the push, without a fetch.
    EXPECT_EQ(r.store.get_state(view.remotes.at("origin").at("main")).value(), ahead);
  }
  // A new bookmark: the remote lacks it, so it is created from the empty state.
  ASSERT_EQ(vek_in(wc, {"bookmark", "create", "dev"}).code, 0);
  results = push("dev");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].reason;
  EXPECT_EQ(heads(up, "dev"), heads(wc, "dev"));
  EXPECT_EQ(last_op(up), "push received: dev");

  // Unchanged: answered here, nothing sent and nothing recorded on either side.
  const Hash up_before = op_head(up), wc_before = op_head(wc);
  results = push("main");
  EXPECT_EQ(results, (std::vector<PushResult>{{"main", true, "already up to date"}}));
  EXPECT_EQ(op_head(up), up_before);
  EXPECT_EQ(op_head(wc), wc_before);
  // No attestation without a key: no serial file either.
  EXPECT_FALSE(stdfs::exists(wc + "/.vek/remotes/origin/main.serial"));
}

// The unseen change is checked first and force does not lift it; only when the change has been
// fetched does the fast-forward rule apply, which force does lift.
TEST_F(PushTest, RefusalsOfThePusher) {
  // The remote moved on with a change this repository has never seen.
  const auto before = heads(up, "main");
  const auto after = commit(up, "c.txt", "upstream work");
  std::vector<Hash> theirs;
  // The hash in the message has to be the upstream change itself, so it is found as the one head
  // present after the commit and not before it.
  for (const Hash& h : after)
    if (std::find(before.begin(), before.end(), h) == before.end()) theirs.push_back(h);
  ASSERT_EQ(theirs.size(), 1u);
  commit(wc, "b.txt", "local work");
  const std::string unseen = "the remote has change " + theirs[0].to_hex_prefix(12) +
                             " which you do not; pull first (`vek pull origin`), then push again";
  EXPECT_EQ(push_error("main", false), unseen);
  EXPECT_EQ(push_error("main", true), unseen);
  EXPECT_EQ(push_error("nothing", false), "no bookmark nothing");

  // Once fetched, the change is stored but not in the local state: force decides.
  {
    // The scope closes this Repo before the pushes below open their own.
    Repo r = open(wc);
    ASSERT_TRUE(sync::fetch(r, "origin"));
  }
  EXPECT_EQ(push_error("main", false), "not a fast-forward: remote head " + theirs[0].to_hex_prefix(12) +
                                           " is not in your state; pull first or use --force");
  auto forced = push("main", true);
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_TRUE(forced[0].ok) << forced[0].reason;
  // The forced push replaces the remote's heads with the local ones, so the upstream change is no
  // longer among them.
  EXPECT_EQ(heads(up, "main"), heads(wc, "main"));
}

TEST_F(PushTest, DeletesAndRefusesTheDefaultBookmark) {
  ASSERT_EQ(vek_in(wc, {"bookmark", "create", "dev"}).code, 0);
  ASSERT_TRUE(push("dev")[0].ok);
  // Opened after `dev` was pushed, so it starts from the view that records origin's `dev`.
  Repo r = open(wc);
  auto deleted = sync::push_delete(r, "origin", "dev");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(*deleted, (std::vector<PushResult>{{"dev", true, ""}}));
  EXPECT_TRUE(heads(up, "dev").empty());
  EXPECT_EQ(last_op(up), "push received: dev");
  EXPECT_EQ(last_op(wc), "vek push origin --delete dev");
  // The record of the remote's bookmark is dropped along with the bookmark itself.
  EXPECT_FALSE(open(wc).current_view().value().remotes.at("origin").contains("dev"));
  // The local bookmark stays.
  EXPECT_FALSE(heads(wc, "dev").empty());

  Repo again = open(wc);
  // A bookmark the remote lacks makes the call fail as a whole, while the default bookmark below
  // gives a successful call whose one result has ok false.
  auto gone = sync::push_delete(again, "origin", "dev");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "origin has no bookmark dev");
  auto main = sync::push_delete(again, "origin", "main");
  ASSERT_TRUE(main) << main.error().to_string();
  EXPECT_EQ(*main, (std::vector<PushResult>{
                       {"main", false, "main is this repository's default bookmark (checked out there) and cannot be deleted"}}));
  EXPECT_FALSE(heads(up, "main").empty());
}

TEST_F(PushTest, TagsTheRemoteLacksTravelWithAnUnchangedBookmark) {
  commit(wc, "b.txt", "tagged");
  ASSERT_EQ(vek_in(wc, {"tag", "create", "release"}).code, 0);
  auto results = push("main");
  // Tags follow the bookmark in the results, with the prefix "tags/" on their names.
  EXPECT_EQ(results, (std::vector<PushResult>{{"main", true, ""}, {"tags/release", true, ""}}));
  EXPECT_EQ(last_op(up), "push received: main tags/release");
  EXPECT_EQ(open(up).current_view().value().tags.count("release"), 1u);

  // A tag on a change that is not on the pushed bookmark: the bookmark is unchanged, yet the
  // request goes, carrying the tag's change and state.
  ASSERT_EQ(vek_in(wc, {"bookmark", "create", "side"}).code, 0);
  ASSERT_EQ(vek_in(wc, {"bookmark", "switch", "side"}).code, 0);
  const auto side = commit(wc, "s.txt", "side work");
  (void)side;
  auto side_heads = heads(wc, "side");
  ASSERT_EQ(vek_in(wc, {"tag", "create", "beta"}).code, 0);
  results = push("main");
  // The reason for main is empty, not "already up to date": the tag made a request necessary, so
  // main took part in it although it did not move.
  EXPECT_EQ(results, (std::vector<PushResult>{{"main", true, ""}, {"tags/beta", true, ""}}));
  Repo u = open(up);
  auto beta = u.current_view().value().tags.at("beta");
  // `side` was never pushed, so its state and changes can only have reached the remote with the
  // tag.
  EXPECT_EQ(u.store.get_state(beta).value(), side_heads);
  for (const Hash& h : side_heads) EXPECT_TRUE(u.store.contains(h));
}

// The receiving side alone: one request with several items, decided together.
TEST_F(PushTest, ApplyingAPushIsWholeOrNothing) {
  // Opened again after each command that changes `wc`, first the commit and then the tag, so that
  // the heads and tag references below are current.
  Repo local = open(wc);
  commit(wc, "b.txt", "new work");
  local = open(wc);
  const auto new_heads = heads(wc, "main");
  auto changes = local.missing_changes(new_heads, heads(up, "main")).value();
  ASSERT_EQ(changes.size(), 1u);
  auto make_bundle = [&] {
    Bundle b = local.build_bundle(changes, std::nullopt, false).value();
    // The updates name the new state only by its hash, so the state object must travel in the
    // bundle beside the change for the receiver to resolve it.
    b.objects.push_back(BundleObject{ObjectKind::State, StateObject::encode(new_heads)});
    return b;
  };
  const Hash new_state = local.store.put_state(new_heads).value();
  // Gives the same hash as the remote's own state, because the heads are the same. An update
  // carries it as the value the bookmark is expected to have now; the empty state plays that part
  // for a bookmark that does not exist yet.
  const Hash old_state = local.store.put_state(heads(up, "main")).value();
  const Hash empty = local.store.put_state({}).value();
  ASSERT_EQ(vek_in(wc, {"tag", "create", "release"}).code, 0);
  local = open(wc);
  auto tag = local.tag_refs().value().at(0);

  // The cases run in order against one remote. The passing case must be last: the refused ones
  // expect main still at old_state and the new change absent from the store.
  struct Case {
    std::string label;
    // Each update gives a name, the expected current state, the new state and whether it is a
    // deletion. In the first case main alone would pass, but `dev` claims to be at new_state while
    // the remote has no `dev`, so `dev` is stale and both main and the tag are refused with a
    // reason that names `dev`.
    std::vector<RefUpdate> updates;
    std::vector<PushResult> results;
    std::string op;  // the operation recorded; empty: none
  } cases[] = {
      {"a stale second update refuses the first too",
       {{"main", old_state, new_state, false, std::nullopt}, {"dev", new_state, new_state, false, std::nullopt}},
       {{"main", false, repo::not_applied_reason("dev")},
        {"dev", false, "stale: the remote bookmark has moved; pull first"},
        {"tags/release", false, repo::not_applied_reason("dev")}},
       ""},
      {"the policy name is no bookmark",
       {{"policy", empty, new_state, false, std::nullopt}},
       {{"policy", false, "the policy reference is updated by sending a policy, not a bookmark update"},
        {"tags/release", false, repo::not_applied_reason("policy")}},
       ""},
      {"a deletion of a bookmark that is not there",
       {{"gone", old_state, Hash{}, true, std::nullopt}},
       {{"gone", false, "no bookmark gone to delete"}, {"tags/release", false, repo::not_applied_reason("gone")}},
       ""},
      {"every item passes",
       {{"main", old_state, new_state, false, std::nullopt}, {"dev", empty, new_state, false, std::nullopt}},
       {{"main", true, ""}, {"dev", true, ""}, {"tags/release", true, ""}},
       "push received: main dev tags/release"},
  };
  for (const auto& c : cases) {
    const Hash before = op_head(up);
    Repo remote = open(up);
    // The call succeeds even when the items are refused; the decision is in the results. The
    // bundle is built afresh for each case.
    auto applied = repo::apply_push(remote, make_bundle(), c.updates, std::nullopt, {tag});
    ASSERT_TRUE(applied) << c.label << ": " << applied.error().to_string();
    EXPECT_EQ(applied->results, c.results) << c.label;
    Repo after = open(up);
    if (c.op.empty()) {
      EXPECT_EQ(op_head(up), before) << c.label;
      // Nothing of the refused push stays in the store.
      EXPECT_FALSE(after.store.contains(changes[0])) << c.label;
      EXPECT_FALSE(after.store.contains(new_state)) << c.label;
    } else {
      EXPECT_EQ(last_op(up), c.op) << c.label;
      EXPECT_TRUE(after.store.contains(changes[0])) << c.label;
      EXPECT_EQ(heads(up, "dev"), new_heads) << c.label;
      // Three items pass but only the two bookmarks are listed as accepted, in the order of the
      // updates, so index 1 is `dev`.
      ASSERT_EQ(applied->accepted.size(), 2u);
      EXPECT_EQ(applied->accepted[1].heads, new_heads);
    }
  }
}

// Unlike a stale or misplaced update, which yields a result per item, a malformed name makes the
// call itself fail: a parent or dot segment, a leading slash, or an empty name.
TEST_F(PushTest, NamesAPeerCannotHoldRefuseTheWholeRequest) {
  Repo local = open(wc);
  const Hash empty = local.store.put_state({}).value();
  const Hash before = op_head(up);
  for (const std::string name : {"../escape", "a/./b", "/lead", ""}) {
    Repo remote = open(up);
    auto applied = repo::apply_push(remote, Bundle{}, {RefUpdate{name, empty, empty, false, std::nullopt}}, std::nullopt, {});
    ASSERT_FALSE(applied) << name;
    EXPECT_TRUE(applied.error().to_string().starts_with("invalid bookmark name")) << applied.error().to_string();
  }
  EXPECT_EQ(op_head(up), before);
}

// Pushes to a repository with a trust policy, whose root is the pushing user.
class PolicyPushTest : public PushTest {
 protected:
  // Key of the user who creates the policy and makes the pushes; the rules in the tests below name
  // it as the allowed key.
  KeyId ada{};

  void SetUp() override {
    PushTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the setup
    // would go on with no clone.
    if (HasFatalFailure()) return;
    Repo w = open(wc);
    auto made = trust::create_identity(w, "Ada", "ada@example.org", trust::AuthorPlace::User, std::nullopt);
    ASSERT_TRUE(made) << made.error().to_string();
    ada = made->first;
    Repo reopened = open(wc);
    auto policy = trust::init_policy(reopened);
    ASSERT_TRUE(policy && policy->applied) << (policy ? "" : policy.error().to_string());
    // The remote has no policy yet: the unchanged bookmark goes along with the first one.
    EXPECT_EQ(push("main"), (std::vector<PushResult>{{"policy", true, "serial 1"}, {"main", true, ""}}));
    EXPECT_EQ(serial_file("policy.serial"), "1");
    EXPECT_EQ(last_op(up), "push received: main");
  }
  // Commits on main and returns the one head that was not there before, which is the new change's
  // hash.
  Hash new_head(const std::string& file, const std::string& message) {
    auto before = heads(wc, "main");
    auto after = commit(wc, file, message);
    for (const Hash& h : after)
      if (std::find(before.begin(), before.end(), h) == before.end()) return h;
    ADD_FAILURE() << "no new head";
    return Hash{};
  }
  // Pushes main and hands out the list given to the sealing callback. The vector is assigned only
  // when that callback runs, so a caller that reuses it clears it first to avoid reading an
  // earlier push's list.
  std::vector<PushResult> push_listing(std::vector<sync::SealedChange>& sealed) {
    Repo r = open(wc);
    auto out = sync::push(r, "origin", "main",
                          sync::PushOptions{false, [&](const std::vector<sync::SealedChange>& s) { sealed = s; }});
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? *out : std::vector<PushResult>{};
  }
  // Reads what the pusher keeps on disk about origin, such as "main.serial" for a bookmark or
  // "policy.serial" for the policy.
  std::string serial_file(const std::string& name) { return read_file(wc + "/.vek/remotes/origin/" + name); }
};

// The commit is left unsigned and the push itself adds the seal, which is then looked up in the
// remote's store to show that it travelled with the change.
TEST_F(PolicyPushTest, OwnUnsignedChangesAreSealedAndTheUpdateAttested) {
  const Hash mine = new_head("b.txt", "sealed work");
  std::vector<sync::SealedChange> sealed;
  auto results = push_listing(sealed);
  EXPECT_EQ(results, (std::vector<PushResult>{{"main", true, ""}}));
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].hash, mine);
  EXPECT_EQ(sealed[0].subject, "sealed work");
  {
    Repo u = open(up);
    auto status = repo::change_signature_status(u, mine);
    ASSERT_TRUE(status);
    const auto* valid = std::get_if<SignatureValid>(&*status);
    ASSERT_NE(valid, nullptr);
    EXPECT_TRUE(valid->sealed);
    EXPECT_EQ(valid->key, ada);
    auto att = u.ref_attestation("main");
    // Two checks in one: the lookup succeeded, and an attestation was found.
    ASSERT_TRUE(att && *att);
    EXPECT_EQ((*att)->signatures.at(0).key, ada);
  }
  // The next push's attestation follows the serial the remote reports.
  const std::uint64_t first = std::stoull(serial_file("main.serial"));
  new_head("c.txt", "more work");
  sealed.clear();
  results = push_listing(sealed);
  EXPECT_EQ(results, (std::vector<PushResult>{{"main", true, ""}}));
  EXPECT_EQ(sealed.size(), 1u);
  // If the first push left serial n in the file, the second must leave n + 1.
  EXPECT_EQ(std::stoull(serial_file("main.serial")), first + 1);

  // Without an identity the remote's policy cannot be met.
  Repo keyless = Repo::open(wc, fs::posix()).value().with_user_dir(dir.path() + "/nobody");
  // The commit still runs with the normal home, so only the push lacks an identity. The Repo is
  // opened again afterwards to pick up the new change.
  new_head("d.txt", "keyless");
  keyless = Repo::open(wc, fs::posix()).value().with_user_dir(dir.path() + "/nobody");
  auto refused = sync::push(keyless, "origin", "main", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "origin enforces a trust policy; pushing needs an identity (`vek identity create`)");
}

TEST_F(PolicyPushTest, RefusalsUnderThePolicyLeaveTheRemoteAsItWas) {
  // A change by another author, unsigned: push seals only the user's own.
  {
    Repo w = open(wc);
    // Placed in the repository, Bob's identity takes precedence over Ada's user-wide one, so the
    // next commit is his.
    ASSERT_TRUE(trust::create_identity(w, "Bob", "bob@example.org", trust::AuthorPlace::Repository, std::nullopt));
  }
  const Hash bobs = new_head("b.txt", "bob's work");
  {
    Repo w = open(wc);
    // Clearing the repository's author key makes Ada the user again before the push, which leaves
    // Bob's change as someone else's.
    ASSERT_TRUE(w.set_config("author.key", ""));
    ASSERT_TRUE(w.save_config());
  }
  std::vector<sync::SealedChange> sealed;
  const Hash before = op_head(up);
  const std::string serial = serial_file("main.serial");
  auto results = push_listing(sealed);
  EXPECT_EQ(results, (std::vector<PushResult>{
                         {"main", false, "change " + bobs.to_hex_prefix(12) + " is not authenticated by its author"}}));
  // Nothing was sealed, so the refusal comes from the missing authentication, and the remote's
  // operation, its store and the recorded serial must all stay as they were.
  EXPECT_TRUE(sealed.empty());
  EXPECT_EQ(op_head(up), before);
  EXPECT_FALSE(open(up).store.contains(bobs));
  EXPECT_EQ(serial_file("main.serial"), serial);
}

TEST_F(PolicyPushTest, RulesOfTheRemotePolicyAndANewerLocalPolicy) {
  // The remote tightens its rule for main: individually signed changes only.
  {
    Repo u = open(up);
    auto draft = trust::next_policy_draft(u);
    ASSERT_TRUE(draft);
    // The last two fields decide how changes must be authenticated and whether conflicted states
    // are allowed. Under Require::Signed a seal is not enough; each change needs its own
    // signature.
    draft->rules = {PolicyRule{"main", {ada}, 1, Require::Signed, false}};
    auto edited = trust::sign_policy_edit(u, *draft, "tighten");
    ASSERT_TRUE(edited && edited->applied);
  }
  const Hash mine = new_head("b.txt", "only sealed");
  std::vector<sync::SealedChange> sealed;
  Repo w = open(wc);
  // The remote is now at policy serial 2. Without this fetch the push would stop at the newer
  // policy, as the end of this test shows, and never reach the rule for main.
  ASSERT_TRUE(sync::fetch(w, "origin"));
  auto results = push_listing(sealed);
  EXPECT_EQ(results, (std::vector<PushResult>{
                         {"main", false, "main requires individually signed changes; " + mine.to_hex_prefix(12) +
                                             " is only sealed"}}));

  // Here the policy moves on (serial 3); the push carries it and the remote takes it first.
  {
    Repo local = open(wc);
    auto draft = trust::next_policy_draft(local);
    ASSERT_TRUE(draft);
    // Built on the fetched serial 2, this edit becomes serial 3 and accepts sealed changes again.
    draft->rules = {PolicyRule{"*", {ada}, 1, Require::Any, true}};
    auto edited = trust::sign_policy_edit(local, *draft, "loosen");
    ASSERT_TRUE(edited && edited->applied) << (edited ? "" : edited.error().to_string());
  }
  results = push_listing(sealed);
  // The same commit that was refused now passes, because the remote judges main by the policy that
  // arrived in the same push.
  EXPECT_EQ(results, (std::vector<PushResult>{{"policy", true, "serial 3"}, {"main", true, ""}}));
  EXPECT_EQ(serial_file("policy.serial"), "3");
  {
    Repo upstream = open(up);
    EXPECT_EQ(repo::current_policy(upstream).value()->policy.serial, 3u);
  }

  // A remote whose policy is newer than the local one asks for a fetch first.
  {
    Repo u = open(up);
    auto draft = trust::next_policy_draft(u);
    ASSERT_TRUE(draft);
    // Made on the remote only, this edit takes it to serial 4 while the clone stays at 3.
    auto edited = trust::sign_policy_edit(u, *draft, "bump");
    ASSERT_TRUE(edited && edited->applied);
  }
  new_head("c.txt", "behind");
  Repo behind = open(wc);
  auto refused = sync::push(behind, "origin", "main", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "origin has a newer policy (serial 4); fetch first");
}

TEST_F(PolicyPushTest, ConflictedStatesFollowTheFirstMatchingRule) {
  // main's heads edit a.txt in two ways: its state is conflicted.
  ASSERT_EQ(vek_in(wc, {"bookmark", "create", "other"}).code, 0);
  ASSERT_EQ(vek_in(wc, {"bookmark", "switch", "other"}).code, 0);
  commit(wc, "a.txt", "theirs");
  ASSERT_EQ(vek_in(wc, {"bookmark", "switch", "main"}).code, 0);
  commit(wc, "a.txt", "ours");
  // The merge exits with 0 although both sides changed a.txt; the conflict is kept in the state
  // and matters only when the push meets the policy.
  auto merged = vek_in(wc, {"merge", "other"});
  ASSERT_EQ(merged.code, 0) << merged.err;
  // Both cases push the same conflicted state and differ only in the order of the rules. With
  // "main" first its ban on conflicts applies; with "*" first main is allowed. The serials 2 and 3
  // also show that the first policy was kept although main was refused with it.
  struct Case {
    std::vector<PolicyRule> rules;
    std::vector<PushResult> results;
  } cases[] = {
      {{PolicyRule{"main", {ada}, 1, Require::Any, false}, PolicyRule{"*", {ada}, 1, Require::Any, true}},
       {{"policy", true, "serial 2"}, {"main", false, "main does not allow conflicted states"}}},
      // "*" comes first and governs main.
      {{PolicyRule{"*", {ada}, 1, Require::Any, true}, PolicyRule{"main", {ada}, 1, Require::Any, false}},
       {{"policy", true, "serial 3"}, {"main", true, ""}}},
  };
  for (const auto& c : cases) {
    {
      Repo local = open(wc);
      auto draft = trust::next_policy_draft(local);
      ASSERT_TRUE(draft);
      draft->rules = c.rules;
      auto edited = trust::sign_policy_edit(local, *draft, "rules");
      ASSERT_TRUE(edited && edited->applied) << (edited ? "" : edited.error().to_string());
    }
    std::vector<sync::SealedChange> sealed;
    EXPECT_EQ(push_listing(sealed), c.results);
  }
}

// One change more than a seal holds: 4097 = 4096 + 1, so two seals are expected.
TEST_F(PushTest, ManyOwnUnsignedChangesTakeOneSealPer4096) {
  Repo r = open(wc);
  auto made = trust::create_identity(r, "Ada", "ada@example.org", trust::AuthorPlace::User, std::nullopt);
  ASSERT_TRUE(made) << made.error().to_string();
  // Opened again after the identity was created, so the changes built from its config count as the
  // user's own.
  r = open(wc);
  std::vector<Hash> chain;
  std::vector<Hash> deps = heads(wc, "main");
  {
    // Groups the thousands of writes; finish() must succeed before the bookmark is pointed at the
    // chain.
    auto scope = r.store.begin_batch();
    for (int i = 0; i < 4097; ++i) {
      // Each change depends on the one before it, so the last alone brings the whole chain into
      // main.
      auto h = r.store.put_change(repo::new_working_copy_change(r.config, deps, "change " + std::to_string(i)));
      ASSERT_TRUE(h);
      chain.push_back(*h);
      deps = {*h};
    }
    ASSERT_TRUE(scope.finish());
  }
  ASSERT_TRUE(r.set_bookmark("main", deps));
  std::vector<sync::SealedChange> sealed;
  auto results = sync::push(r, "origin", "main",
                            sync::PushOptions{false, [&](const std::vector<sync::SealedChange>& s) { sealed = s; }});
  ASSERT_TRUE(results) << results.error().to_string();
  EXPECT_EQ(*results, (std::vector<PushResult>{{"main", true, ""}}));
  // The callback lists each sealed change, however they are split among seals.
  EXPECT_EQ(sealed.size(), 4097u);
  std::set<Hash> seals;
  std::map<std::size_t, int> sizes;
  // The ends of the chain and index 4095, beside the split, are enough to meet both seals. The set
  // folds changes that share a seal, so each seal is counted once below.
  for (const Hash& h : {chain.front(), chain[4095], chain.back()}) {
    auto listed = r.store.read_index("seals", h);
    ASSERT_TRUE(listed && listed->size() == 1u);
    seals.insert(listed->front());
  }
  for (const Hash& s : seals) {
    auto att = r.store.get_record<Attestation>(s, ObjectKind::Attest);
    ASSERT_TRUE(att);
    ++sizes[att->as<SealBody>()->hashes.size()];
  }
  // Maps a seal's size to how many seals have it: one covers 4096 changes and one covers the
  // single change left over.
  EXPECT_EQ(sizes, (std::map<std::size_t, int>{{1, 1}, {4096, 1}}));
  EXPECT_EQ(heads(up, "main"), deps);
}

// Only unsigned changes are sealed: a change whose own signature no longer verifies may have been
// tampered with, and a seal would vouch for it.
TEST_F(PushTest, ChangesWithAnInvalidSignatureAreNotSealed) {
  {
    Repo r = open(wc);
    ASSERT_TRUE(trust::create_identity(r, "Ada", "ada@example.org", trust::AuthorPlace::User, std::nullopt));
    // With this setting the commit below carries its own signature, which is needed so there is
    // one to damage.
    ASSERT_TRUE(r.set_config("core.sign", "change"));
    ASSERT_TRUE(r.save_config());
  }
  const auto before = heads(wc, "main");
  const auto after = commit(wc, "b.txt", "signed, then damaged");
  Hash damaged{};
  for (const Hash& h : after)
    if (std::find(before.begin(), before.end(), h) == before.end()) damaged = h;
  {
    Repo r = open(wc);
    auto sigs = r.store.signatures<Signature>(damaged);
    ASSERT_TRUE(sigs && sigs->size() == 1u);
    (*sigs)[0].ed[0] ^= 1;
    // Stores the signature with one bit flipped: it is still present but no longer verifies, which
    // differs from a change that was never signed.
    ASSERT_TRUE(r.store.write_signature_file(damaged, Signature::list_to_cbor(*sigs)));
    // From here on commits stay unsigned until a push seals them, so the next one is the control
    // case that must be sealed.
    ASSERT_TRUE(r.set_config("core.sign", "seal"));
    ASSERT_TRUE(r.save_config());
  }
  const auto unsigned_heads = commit(wc, "c.txt", "never signed");
  Hash plain{};
  // Compared with the heads after the damaged commit, so the damaged change is not picked again.
  for (const Hash& h : unsigned_heads)
    if (std::find(after.begin(), after.end(), h) == after.end()) plain = h;
  Repo r = open(wc);
  std::vector<sync::SealedChange> sealed;
  auto results = sync::push(r, "origin", "main",
                            sync::PushOptions{false, [&](const std::vector<sync::SealedChange>& s) { sealed = s; }});
  ASSERT_TRUE(results) << results.error().to_string();
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].hash, plain);
  EXPECT_EQ(sealed[0].subject, "never signed");
  Repo local = open(wc);
  // The push must not have hidden the damage: the change still reports an invalid signature.
  EXPECT_TRUE(std::holds_alternative<SignatureInvalid>(repo::change_signature_status(local, damaged).value()));
}

// Covers the serial's edges: 0 gives 1, the highest value but one gives the highest, and the
// highest gives none, since adding one would wrap to 0 and fall behind the last serial.
TEST(NextRefSerial, FollowsTheLastAndNeverWraps) {
  struct Case {
    std::optional<std::uint64_t> last;
    std::optional<std::uint64_t> next;  // none: refused
  } cases[] = {
      {41, 42},
      {0, 1},
      {std::numeric_limits<std::uint64_t>::max() - 1, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto next = sync::next_ref_serial(c.last);
    // Checked before the values are compared, so that neither optional is read when the serial is
    // refused.
    ASSERT_EQ(next.has_value(), c.next.has_value()) << *c.last;
    if (c.next) {
      EXPECT_EQ(*next, *c.next);
    }
  }
  // Without a last serial the clock gives it: never zero.
  auto fresh = sync::next_ref_serial(std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_GT(*fresh, 0u);
}

}  // namespace
}  // namespace vek::e2e
