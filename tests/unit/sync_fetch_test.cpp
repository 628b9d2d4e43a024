// Clone, fetch and pull between repositories in temporary directories through the local
// transport, with policies, serial files, hostile names and lazy blobs.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/cbor/cbor.hpp"
#include "core/ops/checkout/check_out.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/ops/subrepo/subrepo.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/fetch_checks.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/ops/sync/signers.hpp"
#include "core/protocol/messages.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/tags.hpp"
#include "core/util/quote.hpp"
#include "tests/unit/repo_states_fixture.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/ops/trust/policy_edits.hpp"

namespace vek::testing {
namespace {

namespace stdfs = std::filesystem;

// Changes an origin repository on disk, runs a clone, fetch or pull from a second repository, and
// compares files, views, stores and error text afterwards. The helpers share the fixture's
// temporary directory: origin_with makes the repository at dir/origin and clone reads that same
// path, so origin_with has to come first. A Repo handle kept by a test goes on changing its side
// between fetches, which is how new work, policies and crafted views reach the remote. Other tests
// call the identity, serial file and attestation checks directly with values built by hand.
class SyncFetch : public StatesRepoFixture {
 protected:
  // Replaces the fixture's own SetUp and does not call it, so set-up work added to the base class
  // would need an explicit call here.
  void SetUp() override { sync::install_sync_services(); }

  // ASSERT macros need a function returning void, so a failed commit is reported with EXPECT and a
  // default Hash is returned. The error text is built only when the expectation fails, so error()
  // is not touched on success.
  static Hash commit_all(Repo& r, std::string_view message) {
    auto h = commit::commit(r, message, {}, CommitSelection::whole());
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    return h ? h->id : Hash{};
  }
  // The directory name is fixed, so a test has one such origin. Some tests drop the returned
  // handle and use just the repository left on disk.
  Repo origin_with(const std::string& file, const std::string& text) {
    Repo r = init_repo("origin");
    write(dir / "origin" / file, text);
    commit_all(r, "first");
    return r;
  }
  // The remote is given by its absolute path, which the clone then records as the URL of "origin".
  // A max_blob given here is kept in the clone's configuration, so it also applies to later
  // fetches that do not name a limit.
  Repo clone(const std::string& name, std::optional<std::uint64_t> max_blob = std::nullopt) {
    auto r = sync::clone((dir / "origin").string(), dir / name, max_blob, {});
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return std::move(*r);
  }
  // Gives the change hashes the current bookmark points at. On failure the expectation is recorded
  // and an empty list returned, so two failed reads would compare equal but the test would still
  // fail.
  static std::vector<Hash> bookmark_heads(Repo& r) {
    auto h = r.current_bookmark_state();
    EXPECT_TRUE(h.has_value());
    return h ? *h : std::vector<Hash>{};
  }
  // The first of the pair is the operation's hash. Comparing it before and after a call shows
  // whether the call recorded an operation.
  static Hash op_head(Repo& r) { return head(r).first; }
};

TEST_F(SyncFetch, CloneFetchesEverythingAndFetchingAgainRecordsNothing) {
  Repo origin = origin_with("a.txt", "one\n");
  Repo copy = clone("copy");
  EXPECT_EQ(copy.id().value(), origin.id().value());
  EXPECT_EQ(read(dir / "copy/a.txt"), "one\n");
  EXPECT_EQ(bookmark_heads(copy), bookmark_heads(origin));
  EXPECT_EQ(copy.config.remote_urls.at("origin"), (dir / "origin").string());

  // Taken after the clone has recorded its own operations, so a difference later can come only
  // from the second fetch.
  const Hash before = op_head(copy);
  auto again = sync::fetch(copy, "origin");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  ASSERT_EQ(again->refs.size(), 1u);
  EXPECT_EQ(again->refs[0].received, 0u);
  // No policy exists on either side, so the fetch succeeds but reports that nothing was verified.
  // The policy test below sees the opposite value.
  EXPECT_TRUE(again->unverified);
  EXPECT_EQ(op_head(copy), before);

  // New changes and a tag arrive in the remote-tracking bookmark, not the local one.
  write(dir / "origin/b.txt", "two\n");
  commit_all(origin, "second");
  // The tag is placed on the heads after the second commit, so both the change and the tag are new
  // to the copy.
  ASSERT_TRUE(origin.create_tag("v1", bookmark_heads(origin), "release").has_value());
  const auto local = bookmark_heads(copy);
  auto got = sync::fetch(copy, "origin");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // One change, not two: "first" came with the clone and is not sent again.
  EXPECT_EQ(got->refs[0].received, 1u);
  EXPECT_EQ(got->new_tags, 1u);
  EXPECT_EQ(bookmark_heads(copy), local);
  const View view = head(copy).second.view;
  // The view maps a remote bookmark to the hash of a state, not to changes. get_state turns that
  // hash into the list of heads that can be compared.
  EXPECT_EQ(copy.store.get_state(view.remotes.at("origin").at("main")).value(), bookmark_heads(origin));
  EXPECT_TRUE(view.tags.contains("v1"));
  EXPECT_EQ(head(copy).second.command, "vek fetch origin");
}

TEST_F(SyncFetch, RelativeCloneUrlIsKeptFromTheNewWorkingCopyRoot) {
  origin_with("a.txt", "one\n");
  // The user names the remote from the current directory; the clone reads it from its root.
  const stdfs::path was = stdfs::current_path();
  // The current directory belongs to the whole process. It is put back right after the clone and
  // before any ASSERT can leave the test, so a failed clone does not leave later tests running
  // from a temporary directory.
  stdfs::current_path(dir.path());
  auto cloned = sync::clone("origin", "nested/copy", std::nullopt, {});
  stdfs::current_path(was);
  ASSERT_TRUE(cloned.has_value()) << cloned.error().to_string();
  // The new root is dir/nested/copy: two steps up reach dir, where origin lies. The text the user
  // gave, "origin", would point at dir/nested/copy/origin from there.
  EXPECT_EQ(cloned->config.remote_urls.at("origin"), "../../origin");
  EXPECT_EQ(read(dir / "nested/copy/a.txt"), "one\n");
  // The current directory is no longer dir by now, so success shows that the stored URL is
  // resolved from the working copy root.
  auto again = sync::fetch(*cloned, "origin");
  EXPECT_TRUE(again.has_value()) << again.error().to_string();
}

// Each refusal is checked by its full message where the message is fixed, and for clones also by
// what is left on disk.
TEST_F(SyncFetch, RefusesAnotherRepositoryAnEmptyRemoteAndUnsupportedUrls) {
  origin_with("a.txt", "one\n");
  // init_repo gives this repository an ID of its own, so it differs from origin's although the URL
  // is valid. A fetch must not mix two unrelated histories.
  Repo stranger = init_repo("stranger");
  ASSERT_TRUE(stranger.set_config("remote.origin.url", (dir / "origin").string()));
  auto refused = sync::fetch(stranger, "origin");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "remote origin is a different repository (repository IDs differ); check its URL with `vek remote list`");

  struct Case {
    std::string url, message;
  };
  // An upper-case scheme and a file URL that wraps another URL are not taken as local paths; the
  // message repeats the URL exactly as it was given.
  const Case cases[] = {
      {"HTTP://example.org/r", "unsupported remote URL HTTP://example.org/r"},
      {"file://http://example.org/r", "unsupported remote URL file://http://example.org/r"},
      {"ssh://host/r", "unsupported remote URL ssh://host/r"},
  };
  for (const Case& c : cases) {
    auto t = sync::open_transport(c.url, {});
    ASSERT_FALSE(t.has_value()) << c.url;
    EXPECT_EQ(t.error().to_string(), c.message);
  }
  // An unbound remote: nothing to clone, and nothing created.
  init_repo("unbound");
  // An empty file of this name in the repository directory is enough to make the remote count as
  // unbound.
  write(dir / "unbound/.vek/unbound", "");
  auto empty = sync::clone((dir / "unbound").string(), dir / "y", std::nullopt, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), (dir / "unbound").string() + " is empty and unbound: push a repository to it first");
  EXPECT_FALSE(stdfs::exists(dir / "y"));
  // The ID check cannot be what refuses this time: the same stranger now points at the unbound
  // repository, resolved from its own root, and the message is a different one from the first
  // fetch.
  ASSERT_TRUE(stranger.set_config("remote.origin.url", "../unbound"));
  auto unbound = sync::fetch(stranger, "origin");
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().to_string(), "remote origin is empty and unbound: push to it first");

  auto missing = sync::clone("file://" + (dir / "nowhere").string(), dir / "x", std::nullopt, {});
  EXPECT_FALSE(missing.has_value());
  // Only the repository directory is checked here, unlike dir/y above, where the target itself
  // must not exist.
  EXPECT_FALSE(stdfs::exists(dir / "x/.vek"));
  // A path inside a working copy reaches its repository.
  stdfs::create_directories(dir / "origin/sub");
  auto inside = sync::open_transport("file://" + (dir / "origin/sub").string(), {});
  ASSERT_TRUE(inside.has_value()) << inside.error().to_string();
}

// Follows one copy through three pulls, each starting from the state the last one left: a
// fast-forward, a pull with nothing new, and a divergence.
TEST_F(SyncFetch, PullFastForwardsDivergesAndLeavesADirtyWorkingCopy) {
  Repo origin = origin_with("a.txt", "one\n");
  Repo copy = clone("copy");
  // Fast-forward onto a clean working copy: checked out.
  write(dir / "origin/b.txt", "two\n");
  commit_all(origin, "second");
  auto ff = sync::pull(copy, "origin");
  ASSERT_TRUE(ff.has_value()) << ff.error().to_string();
  EXPECT_TRUE(ff->changed);
  // The file b.txt appears in the copy because a clean working copy is updated along with the
  // bookmark.
  EXPECT_TRUE(ff->checked_out);
  EXPECT_EQ(ff->heads, bookmark_heads(origin));
  EXPECT_EQ(read(dir / "copy/b.txt"), "two\n");

  // Nothing new: nothing moves.
  auto same = sync::pull(copy, "origin");
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->changed);

  // Diverged, with uncommitted work: the bookmark takes both heads, the files stay.
  write(dir / "origin/c.txt", "three\n");
  const Hash theirs = commit_all(origin, "theirs");
  write(dir / "copy/d.txt", "four\n");
  const Hash ours = commit_all(copy, "ours");
  // Written after "ours" was committed, so this file is the uncommitted work that must keep the
  // pull from touching the working copy.
  write(dir / "copy/dirty.txt", "work\n");
  // Changes to different files do not depend on each other: the union of both sides' heads.
  std::vector<Hash> both = bookmark_heads(copy);
  for (const Hash& h : bookmark_heads(origin)) both.push_back(h);
  // Heads that both sides share would appear twice after the loop. The list is sorted and made
  // unique because the comparison with the pulled heads below is by order as well as by content.
  both = hash::sorted_unique(both);
  // These two check the expected value itself: if either side's commit were missing from it, the
  // comparison below could pass without a real divergence.
  ASSERT_NE(std::find(both.begin(), both.end(), ours), both.end());
  ASSERT_NE(std::find(both.begin(), both.end(), theirs), both.end());
  auto diverged = sync::pull(copy, "origin");
  ASSERT_TRUE(diverged.has_value()) << diverged.error().to_string();
  EXPECT_TRUE(diverged->changed);
  // The bookmark moves but the files do not, so c.txt is in the copy's history and absent from its
  // directory.
  EXPECT_FALSE(diverged->checked_out);
  EXPECT_EQ(diverged->heads, both);
  EXPECT_EQ(read(dir / "copy/dirty.txt"), "work\n");
  EXPECT_FALSE(stdfs::exists(dir / "copy/c.txt"));
}

TEST_F(SyncFetch, HostileBookmarkNamesAreRefusedAndNeverWritten) {
  Repo origin = origin_with("a.txt", "one\n");
  Repo copy = clone("copy");
  // A real state hash, reused under each bad name, so the name is the only thing wrong with what
  // the origin offers.
  const Hash state = head(origin).second.view.bookmarks.at("main");
  // The names try a climb out of the directory, an absolute path, the plain word "policy", a dot
  // segment and an empty last segment.
  for (const std::string bad : {"../../x", "/x", "policy", "a/./b", "x/"}) {
    // The head is read again in each round because record_op builds on the operation it is given,
    // and the previous round has just recorded one.
    auto [h, op] = head(origin);
    View v = op.view;
    v.bookmarks.clear();
    v.bookmarks[bad] = state;
    // Recording accepts the name, so the origin really does present it and the refusal has to come
    // from the fetching side.
    ASSERT_TRUE(origin.record_op(h, "crafted", v).has_value());
    auto got = sync::fetch(copy, "origin");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().to_string(), "origin sent an invalid bookmark name " + debug_quote(bad)) << bad;
  }
  EXPECT_FALSE(stdfs::exists(dir / "x.serial"));
  EXPECT_FALSE(stdfs::exists(dir / "copy/.vek/remotes/policy.serial"));
  // The path function refuses on its own too, for a bad bookmark name and for a bad remote name,
  // so a caller that skips the fetch checks still gets no path.
  EXPECT_FALSE(copy.serial_path("origin", "../../x").has_value());
  EXPECT_FALSE(copy.serial_path("../o", "main").has_value());
}

TEST_F(SyncFetch, PolicyIsAdoptedOnFirstUseAndDowngradesAreRefused) {
  Repo origin = init_repo("origin");
  Secret secret = Secret::generate();
  Identity id = Identity::from_seeds(secret, "root", "root@example.org", 1);
  ASSERT_TRUE(trust::save_key_pair(origin, id, secret));
  ASSERT_TRUE(trust::set_author(origin, id, id.key_id(), trust::AuthorPlace::Repository));
  // The key pair and the author are in place before the policy is made from them. The new policy
  // has serial 1, which the copy is expected to record further down.
  ASSERT_TRUE(trust::init_policy(origin).has_value());
  // No bookmarks: the policy alone travels.
  {
    auto [h, op] = head(origin);
    View v = op.view;
    // With the policy in place, an unattested "main" would be refused before anything about
    // adoption could be seen.
    v.bookmarks.clear();
    ASSERT_TRUE(origin.record_op(h, "no bookmarks", v).has_value());
  }
  // Made with origin's ID rather than cloned, so the two count as the same repository while the
  // copy starts with no policy and no recorded serial.
  auto copy_or = repo::init_with_id(dir / "copy", origin.id().value());
  ASSERT_TRUE(copy_or.has_value());
  Repo& copy = *copy_or;
  ASSERT_TRUE(copy.set_config("remote.origin.url", "../origin"));

  auto got = sync::fetch(copy, "origin");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_FALSE(got->unverified);
  // Adopting a policy on first use succeeds but is not silent: the one warning carries the first
  // 12 hex digits of the key, which the user can compare by other means.
  ASSERT_EQ(got->warnings.size(), 1u);
  EXPECT_NE(got->warnings[0].find(id.key_id().to_hex_prefix(12)), std::string::npos) << got->warnings[0];
  auto adopted = repo::current_policy(copy);
  ASSERT_TRUE(adopted && *adopted);
  EXPECT_EQ((*adopted)->policy.serial, 1u);
  EXPECT_EQ(copy.read_policy_serial("origin").value(), 1u);

  // A recorded serial above what the remote presents is a downgrade.
  ASSERT_TRUE(copy.write_policy_serial("origin", 5));
  auto lower = sync::fetch(copy, "origin");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().to_string(), "origin presents policy serial 1 but presented 5 before: refusing the downgrade");

  // A remote without a policy after one was recorded.
  Repo bare = init_repo("plain");
  auto plain_copy = repo::init_with_id(dir / "plain-copy", bare.id().value());
  ASSERT_TRUE(plain_copy.has_value());
  ASSERT_TRUE(plain_copy->set_config("remote.origin.url", "../plain"));
  // No policy was ever fetched here; the recorded serial alone is what makes a remote without a
  // policy a downgrade.
  ASSERT_TRUE(plain_copy->write_policy_serial("origin", 2));
  auto none = sync::fetch(*plain_copy, "origin");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "origin presented a policy before but has none now: refusing the downgrade");
}

// The policy is made in the copy after cloning, so the origin knows nothing of it and sends its
// bookmark without an attestation.
TEST_F(SyncFetch, LocalPolicyHoldsAgainstARemoteWithoutOne) {
  Repo origin = origin_with("a.txt", "one\n");
  Repo copy = clone("copy");
  Secret secret = Secret::generate();
  Identity id = Identity::from_seeds(secret, "me", "me@example.org", 1);
  ASSERT_TRUE(trust::save_key_pair(copy, id, secret));
  ASSERT_TRUE(trust::set_author(copy, id, id.key_id(), trust::AuthorPlace::Repository));
  ASSERT_TRUE(trust::init_policy(copy).has_value());
  write(dir / "origin/b.txt", "two\n");
  commit_all(origin, "unattested");
  // Read after the policy is set up and before the pull, so the last check shows that the refused
  // pull left the local bookmark where it was.
  const auto local = bookmark_heads(copy);
  auto got = sync::pull(copy, "origin");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "origin/main has no attestation, which its policy requires; bookmarks are attested when they are pushed "
            "to a host, so serve an empty repository made with `vek init --bare` and push to it, not a repository "
            "with a policy in place");
  EXPECT_EQ(bookmark_heads(copy), local);
}

// What a remote answers for the identities of signers a fetch has not met is kept only when it is
// exactly an identity asked for.
TEST_F(SyncFetch, KeepsOnlyTheIdentitiesAskedFor) {
  Repo r = init_repo("r");
  const Identity wanted = Identity::from_seeds(Secret::generate(), "w", "w@example.org", 1);
  const Identity other = Identity::from_seeds(Secret::generate(), "o", "o@example.org", 1);
  // The same identity with a key beyond the record's: it decodes, but to another KeyId.
  cbor::Value padded = wanted.to_value();
  padded.as_map().emplace(9, cbor::Value::text("extra"));
  const Bytes padded_bytes = cbor::encode(padded);
  // The hash is taken over the padded bytes, so it matches what the remote sends and can be put on
  // the list of identities asked for. Matching the ID is then not enough to be kept.
  const Hash padded_id = hash::object_id(ObjectKind::Identity, padded_bytes);
  const Bytes wanted_bytes = wanted.to_cbor();
  // The sound answer comes last, so the ones before it have to be passed over and not end the
  // work.
  const std::vector<BundleObject> answer{
      {ObjectKind::Identity, other.to_cbor()},  // not asked for
      {ObjectKind::Blob, wanted_bytes},         // the right bytes as another kind
      {ObjectKind::Identity, padded_bytes},     // asked for under its own id, but not canonical
      {ObjectKind::Identity, wanted_bytes},
  };
  // Answers that do not fit are dropped without an error, so the call succeeds with one of four
  // kept.
  ASSERT_TRUE(sync::keep_identities(r, answer, {wanted.key_id(), padded_id}).has_value());
  EXPECT_TRUE(r.store.contains(wanted.key_id()));
  EXPECT_FALSE(r.store.contains(other.key_id()));
  // The kind is part of what object_id hashes, so the same bytes sent as a blob would be stored
  // under another hash and have to be looked for separately.
  EXPECT_FALSE(r.store.contains(hash::object_id(ObjectKind::Blob, wanted_bytes)));
  EXPECT_FALSE(r.store.contains(padded_id));
}

TEST_F(SyncFetch, SerialFilesReadOnlyPlainNumbersAndOnlyAMissingOneIsNoBound) {
  Repo r = init_repo();
  // The slash in the bookmark name becomes a directory and the percent sign stays as it is.
  const stdfs::path file = r.repo_dir / "remotes/origin/release/1.0%.serial";
  ASSERT_EQ(r.serial_path("origin", "release/1.0%"), file);
  auto missing = r.read_serial("origin", "release/1.0%");
  // Two layers are read here: the outer one says the read did not fail, the inner one that there
  // is no serial yet.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;  // none: refused as corrupt
  };
  // The largest 64-bit value, 18446744073709551615, is read, and one more is refused instead of
  // wrapping to 0. Surrounding white space and a leading plus are accepted; an empty file, a lone
  // plus, a minus sign or trailing letters are corrupt.
  const Case cases[] = {{"42", 42},   {" 42\n", 42}, {"+42", 42}, {"", std::nullopt}, {"+", std::nullopt},
                        {"-1", std::nullopt}, {"18446744073709551616", std::nullopt}, {"4a", std::nullopt},
                        {"18446744073709551615", 18446744073709551615ull}};
  for (const Case& c : cases) {
    write(file, c.text);
    auto got = r.read_serial("origin", "release/1.0%");
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      // A damaged file must be an error and not read as "no serial", since that would lift the
      // bound against older attestations.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().to_string(), "corrupt serial file " + file.string());
    }
  }
  ASSERT_TRUE(r.write_serial("origin", "main", 7));
  // Written as bare digits with no line end, a form the reader above accepts.
  EXPECT_EQ(read(r.repo_dir / "remotes/origin/main.serial"), "7");
}

TEST_F(SyncFetch, RefAttestationChecksInOrder) {
  Repo r = init_repo();
  Secret secret = Secret::generate();
  Identity id = Identity::from_seeds(secret, "k", "k@example.org", 1);
  ASSERT_TRUE(r.store.put_identity(id).has_value());
  const Hash x = hash::blake3(as_bytes(std::string("x"))), y = hash::blake3(as_bytes(std::string("y")));
  // Builds an attestation for moving from x to y in this repository. The signature is made over
  // the attestation's ID, so it has to come after the body and the repository are filled in.
  auto attest = [&](std::string name, std::uint64_t serial, bool sign) {
    Attestation a;
    a.body = RefBody{std::move(name), x, y, serial};
    a.repo = r.id().value();
    SignedAttestation s{a, {}};
    if (sign) s.signatures.push_back(identity::sign(secret, SigningDomain::Attest, id.key_id(), a.id()));
    return s;
  };
  struct Case {
    SignedAttestation att;
    std::optional<std::uint64_t> last;
    bool equal_passes;
    std::string message;  // empty: passes
  };
  // With 5 seen last, serial 5 passes only when equal_passes is set, 4 fails even then, and 6
  // passes without it. The highest 64-bit value is refused with no last serial at all: no greater
  // one could follow it.
  const Case cases[] = {
      {attest("main", 5, true), 5, true, ""},
      {attest("main", 5, true), 5, false, "attestation serial 5 is not greater than the last seen 5"},
      {attest("main", 4, true), 5, true, "attestation serial 4 is not greater than the last seen 5"},
      {attest("main", 6, true), 5, false, ""},
      {attest("other", 6, true), 5, false, "attestation does not describe this update"},
      {attest("main", 6, false), 5, false, "attestation carries no signature"},
      {attest("main", 18446744073709551615ull, true), std::nullopt, true,
       "attestation serial 18446744073709551615 is at the maximum"},
  };
  for (const Case& c : cases) {
    // The error here is the message itself, so it is compared directly and not through to_string
    // as elsewhere.
    auto got = r.check_ref_attestation(c.att, "main", x, y, c.last, c.equal_passes);
    if (c.message.empty()) EXPECT_TRUE(got.has_value()) << got.error();
    else {
      ASSERT_FALSE(got.has_value()) << c.message;
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

// Under a policy a remote bookmark needs an attestation by a key the policy lets update it; one
// by a key the policy revoked says so.
TEST_F(SyncFetch, RemoteBookmarkSignerUnderThePolicy) {
  Repo r = init_repo();
  Secret secret = Secret::generate();
  Identity id = Identity::from_seeds(secret, "k", "k@example.org", 1);
  ASSERT_TRUE(r.store.put_identity(id).has_value());
  const KeyId key = id.key_id();
  // An empty list of heads is enough for a state, because these checks concern who signed and not
  // what the bookmark holds.
  const Hash state = r.store.put_state({}).value();
  Attestation a;
  a.body = RefBody{"main", state, state, 1};
  a.repo = r.id().value();
  const SignedAttestation signed_att{a, {identity::sign(secret, SigningDomain::Attest, key, a.id())}};
  const RemoteRef attested{"main", state, {}, signed_att, 1};
  // Same name and state as the attested one, so the missing attestation is the only difference.
  const RemoteRef bare{"main", state, {}, std::nullopt, std::nullopt};
  const std::string k = key.to_hex_prefix(12);
  struct Case {
    const char* what;
    std::vector<KeyId> rule_keys, revoked;
    const RemoteRef* ref;
    std::string message;  // empty: passes
  };
  // In the revoked case the key is also in the rule, so its message shows that revocation wins
  // over a grant.
  const Case cases[] = {
      {"allowed", {key}, {}, &attested, ""},
      {"not in the rule", {}, {}, &attested,
       "origin/main: attested by " + k +
           ", which the policy does not authorize for this bookmark; a policy owner can grant it with `vek policy grant`"},
      {"revoked", {key}, {key}, &attested, "origin/main: attested by " + k + ", a key the policy revoked"},
      {"no attestation", {key}, {}, &bare,
       "origin/main has no attestation, which its policy requires; bookmarks are attested when they are pushed to a "
       "host, so serve an empty repository made with `vek init --bare` and push to it, not a repository with a "
       "policy in place"},
  };
  for (const Case& c : cases) {
    Policy policy;
    // The pattern "*" matches "main", so the keys in the rule decide and not whether a rule
    // applies.
    policy.rules.push_back(PolicyRule{"*", c.rule_keys});
    policy.revoked = c.revoked;
    auto got = sync::check_ref(r, *c.ref, "origin", &policy);
    if (c.message.empty()) EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
    else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().to_string(), c.message) << c.what;
    }
  }
}

TEST_F(SyncFetch, LazyBlobIsFetchedOnReadAndItsMarkerRemoved) {
  Repo origin = origin_with("a.txt", "one\n");
  // The limit is 10 bytes and a.txt has 4, so the clone itself holds its file in full.
  Repo copy = clone("copy", 10);
  EXPECT_EQ(copy.config.max_blob, 10u);
  // The length 7 is given because the text starts with a zero byte, at which a plain C string
  // would end. The whole is 7 + 5000 = 5007 bytes, well over the limit of 10.
  const std::string content = std::string("\0binary", 7) + std::string(5000, 'q');
  write(dir / "origin/bin.dat", content);
  commit_all(origin, "binary");
  auto got = sync::fetch(copy, "origin");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  std::vector<stdfs::path> markers;
  for (const auto& e : stdfs::directory_iterator(copy.repo_dir / "lazy")) markers.push_back(e.path());
  ASSERT_EQ(markers.size(), 1u);
  // A marker's file name is the hex hash of the blob it stands for, which lets the test learn the
  // hash without computing it.
  const Hash blob = Hash::from_hex(markers[0].filename().string()).value();
  EXPECT_FALSE(copy.store.contains(blob));
  EXPECT_EQ(copy.lazy_source(blob), "origin");

  // A remote that does not hold it: the read names who failed to send it.
  Repo other = init_repo("other");
  ASSERT_TRUE(copy.set_config("remote.origin.url", "../other"));
  auto failed = copy.read_object(blob);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "origin did not send blob " + blob.to_hex_prefix(12));
  // The marker has to outlive a failed read, or the next read would no longer know where to ask.
  EXPECT_TRUE(stdfs::exists(markers[0]));

  ASSERT_TRUE(copy.set_config("remote.origin.url", "../origin"));
  auto read_back = copy.read_object(blob);
  ASSERT_TRUE(read_back.has_value()) << read_back.error().to_string();
  EXPECT_EQ(std::string(read_back->begin(), read_back->end()), content);
  // Once the content is stored the marker goes, so the blob is no longer treated as one to fetch.
  EXPECT_FALSE(stdfs::exists(markers[0]));
  EXPECT_TRUE(copy.store.contains(blob));
}

TEST_F(SyncFetch, CheckoutClonesAVekSubrepoAndFetchesItsMissingPin) {
  Repo origin = origin_with("a.txt", "one\n");
  const Hash first = bookmark_heads(origin).at(0);
  const RepoId id = origin.id().value();
  Repo outer = init_repo("outer");
  // The URL is relative to the outer repository's root, so "../origin" is dir/origin, although the
  // subrepo itself lies deeper at libs/sub.
  write(dir / "outer/.vekmodules", "[libs/sub]\nurl = ../origin\nkind = vek\n");
  auto cloned = checkout::update_subrepos(outer, "libs/sub", VekPin{id, {first}, "main"}, true);
  ASSERT_TRUE(cloned.has_value()) << cloned.error().to_string();
  EXPECT_EQ(cloned->kind, SubrepoStatus::Kind::Updated) << cloned->message;
  EXPECT_EQ(read(dir / "outer/libs/sub/a.txt"), "one\n");

  // A pin the nested repository does not hold yet comes from its origin.
  write(dir / "origin/b.txt", "two\n");
  // Made after the nested clone, so the nested store cannot hold it yet and the update has to
  // fetch.
  const Hash second = commit_all(origin, "second");
  // Both hashes are pinned because the two commits touch different files and so do not depend on
  // each other; "second" alone would leave out "first".
  auto moved = checkout::update_subrepos(outer, "libs/sub", VekPin{id, {first, second}, "main"}, false);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(moved->kind, SubrepoStatus::Kind::Updated) << moved->message;
  EXPECT_EQ(read(dir / "outer/libs/sub/b.txt"), "two\n");
}

}  // namespace
}  // namespace vek::testing
