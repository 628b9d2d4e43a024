// Shallow clones and deepening between repositories in temporary directories: the first fetch
// from a checkpoint, `.vek/shallow`, the operations recorded, deepening down to the root, the
// `vek deepen` command, and the refusal of a remote's bad answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "core/attest/attestation.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/secret.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/ops/sync/shallow.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/shallow.hpp"
#include "tests/e2e/vek_runner.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/ops/trust/policy_edits.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

// Checks each shallow result by its index in one known line of changes. The fixture builds the
// origin with the `vek` command and keeps its hashes in `chain`, head first: with six commits,
// chain[0] is commit-6 and chain[5] is the root, commit-1. A repository that holds d levels stores
// chain[0] to chain[d-1] and has chain[d] as its boundary, or has no boundary once the root is
// stored. Tests then call the sync functions in this process or run `vek` as a child, and compare
// the store, `.vek/shallow` and the operation log with those indexes.
constexpr int kCommits = 6;

// A transport to the origin whose answers a test may spoil on the way.
struct Spoilers {
  // An empty function leaves that answer as the origin gave it, so a case fills in just the one it
  // wants to spoil.
  std::function<void(Bundle&)> checkpoint;
  std::function<void(RefsReply&)> refs;
};

// Forwards every call to the inner transport and alters two answers in place, refs and checkpoint,
// after the inner call has succeeded. An error from the origin goes through untouched, so a
// spoiler can rely on having a real answer to edit.
class SpoiltTransport final : public sync::Transport {
 public:
  SpoiltTransport(std::unique_ptr<sync::Transport> inner, const Spoilers& spoil)
      : inner_(std::move(inner)), spoil_(spoil) {}
  Result<RepoId> capabilities() override { return inner_->capabilities(); }
  Result<RefsReply> refs() override {
    auto r = inner_->refs();
    if (r && spoil_.refs) spoil_.refs(*r);
    return r;
  }
  Result<std::vector<Hash>> negotiate(const std::vector<Hash>& have, const std::vector<Hash>& want) override {
    return inner_->negotiate(have, want);
  }
  Result<Bundle> fetch(const std::vector<Hash>& changes, std::optional<std::uint64_t> max_blob) override {
    return inner_->fetch(changes, max_blob);
  }
  Result<std::vector<BundleObject>> objects(const std::vector<Hash>& hashes) override {
    return inner_->objects(hashes);
  }
  Result<Bundle> checkpoint(const std::vector<Hash>& heads) override {
    auto b = inner_->checkpoint(heads);
    if (b && spoil_.checkpoint) spoil_.checkpoint(*b);
    return b;
  }
  Result<std::vector<Hash>> shallow(const std::vector<Hash>& heads, std::uint32_t depth) override {
    return inner_->shallow(heads, depth);
  }
  Result<std::vector<PushResult>> push(Bundle bundle, std::vector<RefUpdate> updates,
                                       std::optional<SignedPolicy> policy, std::vector<TagRef> tags) override {
    return inner_->push(std::move(bundle), std::move(updates), std::move(policy), std::move(tags));
  }

 private:
  std::unique_ptr<sync::Transport> inner_;
  // Held by reference: the Spoilers must outlive each transport made from them.
  const Spoilers& spoil_;
};

// An origin of kCommits commits in a row, made with the built `vek`.
class Shallow : public ::testing::Test {
 protected:
  // Declared before `home` and `origin`, since members are initialised in this order and both
  // paths are built from it.
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string origin = dir.path() + "/origin";
  std::vector<Hash> chain;  // the origin's changes, the head first, down to the root

  // VEK_HOME is set in this process for the tests that call the library directly; vek_in hands the
  // same home to the child processes, so both sides work with one set of user files.
  void SetUp() override {
    ::setenv("VEK_HOME", home.c_str(), 1);
    sync::install_sync_services();
    stdfs::create_directories(origin);
    ASSERT_EQ(vek_in(origin, {"init"}).code, 0);
    // Each commit adds a file and depends on the one before: one line of history.
    for (int i = 1; i <= kCommits; ++i) {
      std::ofstream(origin + "/f" + std::to_string(i) + ".txt") << "file " << i << "\n";
      std::vector<std::string> args = {"commit", "-m", "commit-" + std::to_string(i)};
      // The first commit has nothing to depend on. Each later one names the current head, which
      // leaves the single head that the check below asks for.
      if (!chain.empty()) args.insert(args.end(), {"--depends-on", "#" + chain.front().to_hex()});
      auto r = vek_in(origin, args);
      ASSERT_EQ(r.code, 0) << r.err;
      auto heads = open(origin).current_bookmark_state();
      ASSERT_TRUE(heads.has_value() && heads->size() == 1u);
      // Inserted at the front to keep the newest first: after the third commit the chain is
      // commit-3, commit-2, commit-1.
      chain.insert(chain.begin(), heads->front());
    }
    Repo o = open(origin);
    // Confirms that each change depends on exactly the next one in the chain; the depths and
    // boundary indexes in the tests rest on this. The bound is written as k + 1 < size so that the
    // root, which has no next entry, is left out, and so that an empty chain does not wrap the
    // unsigned size.
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
      auto header = o.store.get_change_header(chain[k]);
      ASSERT_TRUE(header.has_value());
      ASSERT_EQ(header->deps, std::vector<Hash>{chain[k + 1]});
    }
    ASSERT_EQ(chain.size(), static_cast<std::size_t>(kCommits));
  }
  // The opener is shared by the whole process, and the one from serve_spoilt refers to Spoilers
  // local to a test. Resetting it keeps later tests from calling it after those are gone.
  void TearDown() override { sync::set_http_opener({}); }

  RunResult vek_in(const std::string& cwd, const std::vector<std::string>& args) {
    RunOptions opt;
    opt.cwd = cwd;
    // Colour and locale are fixed because tests compare the output word for word. LC_ALL and
    // LC_CTYPE take precedence over LANG, so they are listed without a value.
    opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}};
    return run_vek(args, opt);
  }
  static Repo open(const std::string& path) {
    auto r = Repo::open(path, fs::posix());
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one.
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return std::move(*r);
  }
  Result<Repo> clone(const std::string& name, std::uint32_t depth) {
    sync::CloneOptions options;
    options.depth = depth;
    return sync::clone_into(origin, dir.path() + "/" + name, options);
  }
  // An empty repository bound to the origin's id with "origin" naming `url`, as a clone makes
  // before its first fetch.
  Repo bound(const std::string& name, const std::string& url) {
    auto id = open(origin).id();
    EXPECT_TRUE(id.has_value());
    auto r = repo::init_with_id(dir.path() + "/" + name, *id);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    // The URL picks the route: the origin's path is opened directly, while an http URL reaches the
    // opener that serve_spoilt installs. It is saved as well, so that a later open of the
    // repository finds it.
    EXPECT_TRUE(r->set_config("remote.origin.url", url).has_value());
    EXPECT_TRUE(r->save_config().has_value());
    return std::move(*r);
  }
  // The expected `.vek/shallow` text: the listed changes, ascending, one per line.
  static std::string boundary_text(std::vector<Hash> hashes) {
    std::sort(hashes.begin(), hashes.end());
    std::string out;
    for (const Hash& h : hashes) out += h.to_hex() + "\n";
    return out;
  }
  // Walks from the current operation along first parents until one has no parent, so the result is
  // newest first and index 0 is the latest command. If a parent can't be read, the test is marked
  // failed and the walk ends with what it has.
  static std::vector<std::string> op_commands(Repo& r) {
    std::vector<std::string> out;
    auto cur = r.current_op();
    EXPECT_TRUE(cur.has_value());
    Op op = cur->second;
    for (;;) {
      out.push_back(op.command);
      if (op.parents.empty()) break;
      auto parent = r.read_op(op.parents.front());
      EXPECT_TRUE(parent.has_value());
      if (!parent) break;
      op = std::move(*parent);
    }
    return out;
  }
  // Counts how many of the hashes are in the store, not which ones; callers pair it with a check
  // of the boundary or of single changes.
  static std::size_t stored(Repo& r, const std::vector<Hash>& hashes) {
    return static_cast<std::size_t>(
        std::count_if(hashes.begin(), hashes.end(), [&](const Hash& h) { return r.store.contains(h); }));
  }
  // Routes "http://spoilt/" to the origin through a transport that spoils its answers.
  void serve_spoilt(const Spoilers& spoil) {
    // Copied into the opener, which is called after this function has returned. `spoil` is
    // captured by reference, so the caller must keep it alive for as long as fetches may run.
    const std::string path = origin;
    // The requested URL is ignored: while this opener is installed, each http address it is asked
    // for leads to the origin.
    sync::set_http_opener([path, &spoil](std::string_view, const sync::ConnectionSettings& s)
                              -> Result<std::unique_ptr<sync::Transport>> {
      auto inner = sync::open_transport(path, s);
      if (!inner) return std::unexpected(std::move(inner.error()));
      return std::unique_ptr<sync::Transport>(std::make_unique<SpoiltTransport>(std::move(*inner), spoil));
    });
  }
};

TEST_F(Shallow, FirstFetchTakesTheAskedLevelsAndRecordsTheBoundary) {
  const std::uint32_t all = static_cast<std::uint32_t>(chain.size());
  struct Case {
    std::uint32_t depth;
    std::uint64_t received;
    bool shallow;
  };
  // Depth 0 brings one level, the same as depth 1. Depth 3 stores chain[0] to chain[2] and leaves
  // chain[3] as the boundary. Depth 6 reaches the root, so nothing is missing and the repository
  // is not shallow; depth 16 gives the same six changes.
  const Case cases[] = {{0, 1, true}, {1, 1, true}, {3, 3, true}, {all, all, false}, {all + 10, all, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    // Each case starts from a new repository, as changes stored by an earlier depth would spoil
    // the counts.
    Repo r = bound("b" + std::to_string(n++), origin);
    auto before = r.current_op();
    ASSERT_TRUE(before.has_value());
    auto got = sync::fetch_shallow(r, "origin", c.depth);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.received);
    EXPECT_EQ(repo::is_shallow(r), c.shallow);
    // The newest `received` changes are here, the next one down is the boundary.
    EXPECT_EQ(stored(r, chain), c.received);
    EXPECT_TRUE(r.store.contains(chain.front()));
    if (c.shallow) {
      // Indexing by `received` is valid only in the shallow cases; for a whole history it is 6,
      // one past the end of the chain.
      EXPECT_FALSE(r.store.contains(chain[c.received]));
      EXPECT_EQ(read_file(r.repo_dir.string() + "/shallow"), boundary_text({chain[c.received]}));
    } else {
      EXPECT_FALSE(stdfs::exists(r.repo_dir / "shallow"));
    }
    // One operation, naming the depth; the remote bookmark names the origin's state, the local
    // one is left for the clone; the checkpoint is the bookmark's.
    auto ops = op_commands(r);
    ASSERT_FALSE(ops.empty());
    // The operation records the depth as asked, not the levels received: 0 stays 0 and 16 stays
    // 16.
    EXPECT_EQ(ops.front(), "vek fetch origin --depth " + std::to_string(c.depth));
    auto cur = r.current_op();
    ASSERT_TRUE(cur.has_value());
    EXPECT_EQ(cur->second.view.remotes.at("origin").at("main"), open(origin).current_op()->second.view.bookmarks.at("main"));
    EXPECT_EQ(cur->second.view.bookmarks, before->second.view.bookmarks);
    // Two layers to check: the outer one tells whether reading worked, the inner one whether there
    // is a checkpoint for the bookmark.
    auto cp = r.read_checkpoint("main");
    ASSERT_TRUE(cp.has_value() && cp->has_value());
    // The checkpoint is taken at the bookmark's head at every depth, not at the boundary.
    EXPECT_EQ((*cp)->second.heads, std::vector<Hash>{chain.front()});
  }
}

TEST_F(Shallow, CloneChecksOutFromTheCheckpointAndHistoryCommandsWork) {
  auto copy = clone("copy", 2);
  ASSERT_TRUE(copy.has_value()) << copy.error().to_string();
  const std::string wc = dir.path() + "/copy";
  // All six files must be there although only commit-6 and commit-5 are stored: the content of the
  // four older commits comes from the checkpoint.
  for (int i = 1; i <= kCommits; ++i)
    EXPECT_EQ(read_file(wc + "/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
  EXPECT_EQ(read_file(copy->repo_dir.string() + "/shallow"), boundary_text({chain[2]}));
  auto ops = op_commands(*copy);
  // At least three, because operations from creating the repository may lie below. Read newest
  // first, the order of work was fetch, clone, then checkout.
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[0], "vek clone (checkout)");
  EXPECT_EQ(ops[1], "vek clone " + origin);
  EXPECT_EQ(ops[2], "vek fetch origin --depth 2");

  auto status = vek_in(wc, {"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  auto log = vek_in(wc, {"log"});
  ASSERT_EQ(log.code, 0) << log.err;
  EXPECT_NE(log.out.find("commit-6"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("commit-5"), std::string::npos) << log.out;
  for (const Hash& h : {chain[0], chain[1]}) {
    auto show = vek_in(wc, {"show", "#" + h.to_hex()});
    EXPECT_EQ(show.code, 0) << show.err;
  }
  // Work goes on above the boundary.
  std::ofstream(wc + "/new.txt") << "new\n";
  auto commit = vek_in(wc, {"commit", "-m", "commit-7"});
  EXPECT_EQ(commit.code, 0) << commit.err;
  log = vek_in(wc, {"log"});
  EXPECT_NE(log.out.find("commit-7"), std::string::npos) << log.out << log.err;
  // The change on the boundary is not here: a clear refusal, not a crash.
  auto gone = vek_in(wc, {"show", "#" + chain[2].to_hex()});
  EXPECT_EQ(gone.code, 1) << gone.out << gone.err;
  EXPECT_EQ(gone.err, "error: change #" + chain[2].to_hex_prefix(12) +
                          " lies beyond the shallow boundary; `vek deepen` brings more\n");
}

TEST_F(Shallow, DeepeningMovesTheBoundaryDownToTheRoot) {
  auto copy = clone("copy", 1);
  ASSERT_TRUE(copy.has_value()) << copy.error().to_string();
  const auto ops_before = op_commands(*copy);
  // Each step: levels asked, changes added, boundary afterwards (none: the history is whole).
  struct Step {
    std::uint32_t depth;
    std::uint64_t added;
    std::optional<std::size_t> boundary;
  };
  const std::size_t all = chain.size();
  // The clone starts with chain[0] stored and chain[1] as boundary. Asking 1 adds chain[1] and
  // moves the boundary to chain[2]; asking 2 adds chain[2] and chain[3] and moves it to chain[4];
  // asking 100 adds the remaining 6 - 4 = 2, down to the root. The last step finds a whole history
  // and adds 0. The steps build on each other, so their order matters.
  const Step steps[] = {{1, 1, 2}, {2, 2, 4}, {100, all - 4, std::nullopt}, {5, 0, std::nullopt}};
  for (const Step& s : steps) {
    SCOPED_TRACE("deepen " + std::to_string(s.depth));
    auto added = sync::deepen(*copy, "origin", s.depth);
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    EXPECT_EQ(*added, s.added);
    if (s.boundary) {
      EXPECT_EQ(read_file(copy->repo_dir.string() + "/shallow"), boundary_text({chain[*s.boundary]}));
      // The boundary's index is also the number of changes stored above it.
      EXPECT_EQ(stored(*copy, chain), *s.boundary);
    } else {
      EXPECT_FALSE(stdfs::exists(copy->repo_dir / "shallow"));
      EXPECT_FALSE(repo::is_shallow(*copy));
      EXPECT_EQ(stored(*copy, chain), all);
    }
  }
  // Deepening records no operation.
  EXPECT_EQ(op_commands(*copy), ops_before);
  auto log = vek_in(dir.path() + "/copy", {"log"});
  ASSERT_EQ(log.code, 0) << log.err;
  EXPECT_NE(log.out.find("commit-1"), std::string::npos) << log.out;
}

TEST_F(Shallow, BoundaryMembersStoredSinceAreDroppedAndTheFileStaysSorted) {
  auto copy = clone("copy", 1);
  ASSERT_TRUE(copy.has_value()) << copy.error().to_string();
  // The boundary change arrives some other way, and a second missing change is listed out of
  // order: the update keeps only what is still missing.
  Repo o = open(origin);
  auto body = o.store.read_object(chain[1]);
  ASSERT_TRUE(body.has_value());
  // Puts the change straight into the store, past the fetch code, so `.vek/shallow` still names it
  // as missing.
  ASSERT_TRUE(copy->store.put(ObjectKind::Change, body->body).has_value());
  Hash missing_hi, missing_lo;
  // Two made-up hashes that no stored object has. The higher one is written first, so a file that
  // was merely filtered and not sorted would fail the comparison.
  missing_hi.bytes.fill(0xee);
  missing_lo.bytes.fill(0x11);
  std::ofstream(copy->repo_dir / "shallow", std::ios::trunc)
      << missing_hi.to_hex() << "\n" << chain[1].to_hex() << "\n" << missing_lo.to_hex() << "\n";
  // With an empty list passed in, the result comes from the file's own lines. chain[1] is dropped
  // because it is now stored, and its missing dependency chain[2] is not added in its place.
  ASSERT_TRUE(repo::update_shallow_boundary(*copy, {}).has_value());
  EXPECT_EQ(read_file(copy->repo_dir.string() + "/shallow"), missing_lo.to_hex() + "\n" + missing_hi.to_hex() + "\n");
}

TEST_F(Shallow, DeepenCommand) {
  auto copy = clone("copy", 1);
  ASSERT_TRUE(copy.has_value()) << copy.error().to_string();
  const std::string wc = dir.path() + "/copy";
  const std::size_t all = chain.size();
  // From one stored change this goes to three, and the next call to four. That leaves 6 - 4 = 2
  // for the `deepen` without a number, whose default has to reach at least that far. The second
  // call adds a single change to check the singular wording.
  auto r = vek_in(wc, {"deepen", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Deepened by 2 changes; still shallow\n");
  r = vek_in(wc, {"deepen", "1", "--remote", "origin"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Deepened by 1 change; still shallow\n");
  r = vek_in(wc, {"deepen"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Deepened by " + std::to_string(all - 4) + " changes; history is now complete\n");
  EXPECT_FALSE(stdfs::exists(wc + "/.vek/shallow"));
  r = vek_in(wc, {"deepen"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "This repository is not shallow; nothing to deepen.\n");
}

TEST_F(Shallow, DeepeningACompleteRepositoryContactsNoOne) {
  // The remote's URL cannot be reached: a shallow repository fails to deepen from it, a complete
  // one never tries.
  auto shallow = clone("shallow", 1);
  ASSERT_TRUE(shallow.has_value()) << shallow.error().to_string();
  // A depth of 100 is more than the six levels there are, so this clone is complete.
  auto full = clone("full", 100);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  ASSERT_FALSE(repo::is_shallow(*full));
  for (Repo* r : {&*shallow, &*full}) {
    // Changed after cloning, which needs the real origin, and saved so that the `vek` child
    // processes see the unreachable URL too.
    ASSERT_TRUE(r->set_config("remote.origin.url", dir.path() + "/nowhere").has_value());
    ASSERT_TRUE(r->save_config().has_value());
  }
  auto refused = sync::deepen(*shallow, "origin", 1);
  EXPECT_FALSE(refused.has_value());
  auto r = vek_in(dir.path() + "/shallow", {"deepen"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error:"), std::string::npos) << r.err;

  // Success with 0 added, from the same URL that just failed for the shallow clone, shows that the
  // remote was not opened.
  auto none = sync::deepen(*full, "origin", 1);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_EQ(*none, 0u);
  r = vek_in(dir.path() + "/full", {"deepen", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "This repository is not shallow; nothing to deepen.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Shallow, TheRemotesPolicyIsAdoptedAndHoldsItsBookmarkToAnAttestation) {
  {
    // The policy is set up after the six commits and nothing attests the bookmark afterwards, so
    // the origin serves a policy that its own bookmark does not meet.
    Repo o = open(origin);
    Secret secret = Secret::generate();
    Identity id = Identity::from_seeds(secret, "root", "root@example.org", 1);
    ASSERT_TRUE(trust::save_key_pair(o, id, secret).has_value());
    ASSERT_TRUE(trust::set_author(o, id, id.key_id(), trust::AuthorPlace::Repository).has_value());
    ASSERT_TRUE(trust::init_policy(o).has_value());
  }
  Repo r = bound("copy", origin);
  auto got = sync::fetch_shallow(r, "origin", 2);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().to_string().starts_with("origin/main has no attestation, which its policy requires; "))
      << got.error().to_string();
  // The policy is adopted before the bookmark is held to it and stays although the fetch fails.
  // What remains is the policy, its serial for this remote and one operation for the adoption, but
  // no checkpoint for main.
  auto adopted = repo::current_policy(r);
  ASSERT_TRUE(adopted.has_value() && adopted->has_value());
  EXPECT_EQ((*adopted)->policy.serial, 1u);
  EXPECT_EQ(r.read_policy_serial("origin").value(), 1u);
  auto ops = op_commands(r);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front(), "vek clone --depth (policy serial 1)");
  EXPECT_FALSE(r.read_checkpoint("main")->has_value());
}

TEST_F(Shallow, BadAnswersAreRefusedAndLeaveNothing) {
  Repo o = open(origin);
  // A genuine checkpoint from the same origin, taken at commit-4 instead of the head, so the heads
  // are what gives it away.
  auto other_cp = o.serve_checkpoint({chain[2]});
  ASSERT_TRUE(other_cp.has_value()) << other_cp.error().to_string();
  auto change_body = o.store.read_object(chain[0]);
  ASSERT_TRUE(change_body.has_value());
  const RepoId id = *o.id();
  auto forged = [&](std::vector<Signature> sigs) {
    // `sigs` is captured by value because the parameter is gone once `forged` returns; `id` is a
    // local of the test and outlives the cases.
    return [&, sigs](RefsReply& refs) {
      for (RemoteRef& ref : refs.refs) {
        // Uses the name, state and repository id the origin really has, which leaves the
        // signatures as the reason for refusal.
        Attestation att{RefBody{ref.name, Hash{}, ref.state, 7}, id, Hlc{}};
        ref.attestation = SignedAttestation{att, sigs};
      }
    };
  };
  Signature stranger;
  stranger.key.bytes.fill(0x42);
  // Filled to the full length, so that the refusal is about the key and not the size.
  stranger.ml.assign(Signature::kMlBytes, 0);

  struct Case {
    std::string name;
    Spoilers spoil;
    std::string error;
    bool checkpoint_stored;  // the checks after the changes arrive: what was received stays
  };
  // Each case spoils either the checkpoint bundle (first function) or the refs (second). The extra
  // change is inserted at the front and "no checkpoint" drops the last object: both count on the
  // checkpoint being last in the bundle.
  const std::vector<Case> cases = {
      {"checkpoint of other heads", {[&](Bundle& b) { b = *other_cp; }, {}},
       "sent a checkpoint of other heads than its bookmark main", false},
      {"a change among the objects",
       {[&](Bundle& b) { b.objects.insert(b.objects.begin(), {ObjectKind::Change, change_body->body}); }, {}},
       "sent change objects with its checkpoint", false},
      {"no checkpoint", {[](Bundle& b) { b.objects.pop_back(); }, {}}, "sent no checkpoint", false},
      {"no payload",
       {[](Bundle& b) {
          // Removes every object that is not a checkpoint, so the checkpoint arrives but the
          // payload it refers to does not.
          b.objects.erase(std::remove_if(b.objects.begin(), b.objects.end(),
                                         [](const BundleObject& x) { return x.kind != ObjectKind::Checkpoint; }),
                          b.objects.end());
        },
        {}},
       "sent a checkpoint without its payload", false},
      {"unsigned attestation", {{}, forged({})}, "attestation carries no signature", true},
      {"attestation by an unknown key", {{}, forged({stranger})}, "unknown key", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_spoilt(c.spoil);
    Repo r = bound("r" + std::to_string(n++), "http://spoilt/origin");
    // Taken after the repository is made, so objects from its creation are not mistaken for
    // something the fetch left.
    auto before_ids = r.store.all_ids();
    ASSERT_TRUE(before_ids.has_value());
    auto before_op = r.current_op();
    ASSERT_TRUE(before_op.has_value());
    auto got = sync::fetch_shallow(r, "origin", 2);
    EXPECT_FALSE(got.has_value()) << "taken in";
    if (!got) {
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
    }
    // No operation, no pointer to the checkpoint, no serial taken from the remote's word.
    EXPECT_EQ(r.current_op()->first, before_op->first);
    EXPECT_FALSE(r.read_checkpoint("main")->has_value());
    EXPECT_FALSE(stdfs::exists(r.repo_dir / "remotes" / "origin" / "main.serial"));
    auto after_ids = r.store.all_ids();
    ASSERT_TRUE(after_ids.has_value());
    // Bundle faults are found before anything is stored, so the store must be unchanged. The
    // attestation cases fail later, after objects have arrived, so there only the operation,
    // checkpoint pointer and serial are checked.
    if (!c.checkpoint_stored) {
      EXPECT_EQ(*after_ids, *before_ids);
      EXPECT_FALSE(stdfs::exists(r.repo_dir / "shallow"));
    }
  }
}

}  // namespace
}  // namespace vek::e2e
