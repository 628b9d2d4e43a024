// The policy in force and its edits: recording, adopting a peer's chain, edits that need more
// than one root, and keys that are rotated or revoked under a policy.
#include <gtest/gtest.h>

#include "core/cbor/decode_error.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_states_fixture.hpp"
#include "tests/unit/support/faulty_fs.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/ops/trust/policy_edits.hpp"
#include "core/ops/trust/seal.hpp"
#include "core/ops/trust/succession.hpp"

namespace vek::testing {
namespace {

namespace stdfs = std::filesystem;

// The secret is generated as the struct is created, so two keys made with the same name still
// differ. The other two fields stay default until key() fills them.
struct Key {
  Secret secret = Secret::generate();
  Identity identity;
  KeyId id{};
};

class RepoPolicy : public StatesRepoFixture {
 protected:
  // Each test starts on a newly made repository. The optional is filled here, so r() must not be
  // called before SetUp() has run.
  void SetUp() override { r_.emplace(init_repo()); }
  Repo& r() { return *r_; }

  // Makes a key without telling the repository about it. A test saves it with use(), or hands only
  // its identity to an edit, as for a key that is granted or added as a root.
  Key key(const std::string& name) {
    Key k;
    k.identity = Identity::from_seeds(k.secret, name, name + "@example.org", 1);
    k.id = k.identity.key_id();
    return k;
  }
  // Calling this again with another key switches the author, which is how a test signs first as
  // one root and then as the next. The pair is saved first so that the author set next has its
  // secret at hand.
  void use(const Key& k) {
    ASSERT_TRUE(trust::save_key_pair(r(), k.identity, k.secret));
    ASSERT_TRUE(trust::set_author(r(), k.identity, k.id, trust::AuthorPlace::Repository));
  }
  // With no policy in force this fails the test and returns 0, a value the first policy, at serial
  // 1, does not have.
  std::uint64_t serial() {
    auto cur = repo::current_policy(r());
    EXPECT_TRUE(cur && *cur);
    return (cur && *cur) ? (*cur)->policy.serial : 0;
  }
  std::string last_op() { return head(r()).second.command; }
  // A policy signed by the given keys.
  SignedPolicy signed_by(Policy p, const std::vector<const Key*>& keys) {
    // The policy has been moved into s, so the id that is signed must come from s.policy, not from
    // p. Taking p by value lets callers go on changing their own copy.
    SignedPolicy s{std::move(p), {}};
    for (const Key* k : keys) s.signatures.push_back(identity::sign(k->secret, SigningDomain::Policy, k->id, s.policy.id()));
    return s;
  }
  // Roots A and B with threshold 2, A the user.
  void two_roots(const Key& a, const Key& b) {
    // The order matters: while the threshold is still 1, A's signature alone applies the new root
    // and then the raise itself. Once it is 2, A can no longer apply an edit alone.
    use(a);
    ASSERT_TRUE(trust::init_policy(r()));
    auto added = trust::policy_root_add(r(), b.identity);
    ASSERT_TRUE(added && added->applied);
    auto raised = trust::policy_set_root_threshold(r(), 2);
    ASSERT_TRUE(raised && raised->applied);
  }
  std::optional<Repo> r_;
};

TEST_F(RepoPolicy, FreshRepositoryHasNone) {
  // Two layers are checked: the outer result says the lookup worked, the inner optional says
  // whether a policy exists. Having none is an answer, not an error.
  auto cur = repo::current_policy(r());
  ASSERT_TRUE(cur);
  EXPECT_FALSE(*cur);
  auto known = repo::known_policies(r());
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->empty());
  // A draft builds on the policy in force, so here the absence is an error.
  auto draft = trust::next_policy_draft(r());
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().to_string(), trust::kNoPolicy);
  // No test key was put to use, so there is nothing to sign a first policy with.
  auto no_key = trust::init_policy(r());
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(), trust::kNoSecretKey);
}

TEST_F(RepoPolicy, InitAppliesAtOnceAndOnlyOnce) {
  const Key a = key("ada");
  use(a);
  auto made = trust::init_policy(r());
  ASSERT_TRUE(made) << made.error().to_string();
  // The maker is the only root, so one signature is enough and no proposal is left waiting.
  EXPECT_TRUE(made->applied);
  EXPECT_EQ(last_op(), "vek policy init");
  EXPECT_EQ(serial(), 1u);
  auto again = trust::init_policy(r());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "this repository already has a policy");
  // Recording the policy in force again records nothing.
  auto cur = *repo::current_policy(r());
  // The head's hash changes with each recorded operation, so comparing it before and after shows
  // whether one was added. The call below must still report success.
  const Hash op_before = head(r()).first;
  ASSERT_TRUE(repo::record_policy(r(), SignedPolicy{cur->policy, cur->signatures}, "again"));
  EXPECT_EQ(head(r()).first, op_before);
  EXPECT_EQ(repo::known_policies(r())->size(), 1u);
}

// A repository made for hosting gets its id, and its policy, from the first push into it.
TEST_F(RepoPolicy, UnboundRepositoryMakesNoPolicy) {
  auto hosted = repo::init_bare(dir / "hosted");
  ASSERT_TRUE(hosted) << hosted.error().to_string();
  const Key a = key("ada");
  // The key and the author are set up so that the lack of an id is the only obstacle left. Without
  // them the refusal could be the one for a missing secret key.
  ASSERT_TRUE(trust::save_key_pair(*hosted, a.identity, a.secret));
  ASSERT_TRUE(trust::set_author(*hosted, a.identity, a.id, trust::AuthorPlace::Repository));
  const Hash op_before = head(*hosted).first;
  auto made = trust::init_policy(*hosted);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(),
            "this repository is unbound: its policy comes with the first push into it, which gives it its id");
  EXPECT_EQ(head(*hosted).first, op_before);
  EXPECT_FALSE(*repo::current_policy(*hosted));
}

TEST_F(RepoPolicy, ThresholdTwoEditNeedsASecondRoot) {
  const Key a = key("ada"), b = key("bob"), c = key("cyd");
  two_roots(a, b);
  const std::uint64_t before = serial();
  // Too few signatures is not a failure: the call succeeds, with applied false and the partly
  // signed policy in the outcome for others to sign.
  auto grant = trust::policy_grant(r(), c.identity, std::nullopt);
  ASSERT_TRUE(grant) << grant.error().to_string();
  EXPECT_FALSE(grant->applied) << "one root of two";
  EXPECT_EQ(serial(), before) << "nothing recorded";
  // The proposal travels as a file; the same root signing again still counts once.
  const stdfs::path file = dir / "policy.proposal";
  ASSERT_TRUE(trust::write_policy_proposal(file, grant->signed_policy, fs::posix()));
  auto proposal = SignedPolicy::from_cbor(as_bytes(read(file)));
  ASSERT_TRUE(proposal) << proposal.error().to_string();
  EXPECT_EQ(*proposal, grant->signed_policy);
  // A is still the author here, so this repeats a signature the proposal already carries.
  auto twice = trust::sign_policy_proposal(r(), *proposal);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->applied);
  EXPECT_EQ(twice->signed_policy.signatures.size(), 1u);
  use(b);
  // The input must be the copy that holds A's signature: B's is added to it, and 1 + 1 reaches the
  // threshold of 2.
  auto second = trust::sign_policy_proposal(r(), twice->signed_policy);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(second->applied);
  EXPECT_EQ(last_op(), "vek policy sign");
  EXPECT_EQ(serial(), before + 1);
  EXPECT_TRUE((*repo::current_policy(r()))->policy.authorizes(c.id, "main"));
  // Signed again after it was applied: the serial is no longer ahead.
  auto stale = trust::sign_policy_proposal(r(), *proposal);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "the proposal's serial " + std::to_string(before + 1) +
                                           " is not greater than the current " + std::to_string(before + 1));
}

TEST_F(RepoPolicy, EditRefusals) {
  const Key a = key("ada"), b = key("bob"), c = key("cyd");
  two_roots(a, b);
  // Taken after two_roots(), whose own edits move the head.
  const Hash op_before = head(r()).first;
  // The edit is held as a function so that it runs in the loop below, after op_before was taken,
  // and not while the table is built.
  struct Case {
    std::string name;
    std::function<Result<trust::PolicyEditOutcome>()> edit;
    std::string want;
  };
  // All cases share one repository with two roots and threshold 2, so later messages rely on
  // earlier edits having changed nothing. A root revoking itself would also leave 2 - 1 = 1 root,
  // yet it gets its own message, so that check comes before the count. The last value is 2^32, one
  // more than a u32 holds; cut to 32 bits it would become 0.
  const std::vector<Case> cases = {
      {"revoke a root below the threshold", [&] { return trust::policy_revoke(r(), b.id); },
       "revoking it would leave 1 root(s) for a threshold of 2"},
      {"a root revoking itself", [&] { return trust::policy_revoke(r(), a.id); },
       "a root cannot revoke itself; have another root revoke it, or remove it with `vek policy root remove` first"},
      {"remove a root below the threshold", [&] { return trust::policy_root_remove(r(), b.id); },
       "removing it would leave 1 root(s) for a threshold of 2"},
      {"remove a key that is no root", [&] { return trust::policy_root_remove(r(), c.id); },
       c.id.to_hex_prefix(12) + " is not a root"},
      {"add a root twice", [&] { return trust::policy_root_add(r(), b.identity); }, b.id.to_hex_prefix(12) + " is already a root"},
      {"threshold above the roots", [&] { return trust::policy_set_root_threshold(r(), 3); },
       "the threshold must be between 1 and the number of roots (2)"},
      {"threshold 0", [&] { return trust::policy_set_root_threshold(r(), 0); },
       "the threshold must be between 1 and the number of roots (2)"},
      {"threshold beyond u32", [&] { return trust::policy_set_root_threshold(r(), 4294967296ULL); }, "4294967296: exceeds u32"},
  };
  for (const Case& k : cases) {
    auto got = k.edit();
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().to_string(), k.want) << k.name;
  }
  EXPECT_EQ(head(r()).first, op_before) << "a refused edit records nothing";
}

TEST_F(RepoPolicy, GrantAndRevokeShapeTheRules) {
  const Key a = key("ada"), c = key("cyd");
  use(a);
  ASSERT_TRUE(trust::init_policy(r()));
  ASSERT_TRUE(trust::policy_grant(r(), c.identity, std::string("main")));
  // A copy is taken because the result it comes from is a temporary. It does not follow later
  // edits, so p is read again after each one.
  auto p = (*repo::current_policy(r()))->policy;
  // The first rule is the "*" rule from init. The grant for "main" is appended after it and so is
  // not reached for that name.
  ASSERT_EQ(p.rules.size(), 2u);
  EXPECT_EQ(p.rules[1].pattern, "main");
  EXPECT_FALSE(p.authorizes(c.id, "main")) << "the first matching rule, \"*\", decides";
  // Revoking does two things: it takes the key out of the rules, dropping a rule left empty, and
  // lists it as revoked.
  auto revoked = trust::policy_revoke(r(), c.id);
  ASSERT_TRUE(revoked && revoked->applied);
  p = (*repo::current_policy(r()))->policy;
  EXPECT_EQ(p.rules.size(), 1u) << "the rule left without keys is gone";
  EXPECT_EQ(p.revoked, std::vector<KeyId>{c.id});
  ASSERT_TRUE(trust::policy_grant(r(), c.identity, std::nullopt));
  p = (*repo::current_policy(r()))->policy;
  EXPECT_TRUE(p.revoked.empty()) << "granting lifts the revocation";
  EXPECT_EQ(p.rules.size(), 1u) << "the default pattern joins the \"*\" rule";
  EXPECT_TRUE(p.authorizes(c.id, "main"));
}

TEST_F(RepoPolicy, ProposalFileWithATrailingByte) {
  const Key a = key("ada");
  use(a);
  auto made = trust::init_policy(r());
  ASSERT_TRUE(made);
  Bytes bytes = made->signed_policy.to_cbor();
  // A zero byte is a complete CBOR item by itself, so a decoder that stopped after the first item
  // would accept this input.
  bytes.push_back(0);
  auto got = SignedPolicy::from_cbor(bytes);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("trailing bytes"), std::string::npos) << got.error().to_string();
}

TEST_F(RepoPolicy, AdoptingAPeersChain) {
  const Key a = key("ada");
  // No author is set in this test: adoption rests on the signatures the policies carry, not on a
  // local secret.
  const RepoId id = *r().id();
  std::vector<SignedPolicy> chain;
  Policy p = Policy::initial(id, a.identity, 1ULL << 50);
  // The policies differ only in serial, and chain[i] has serial i + 1. Adoption returns
  // std::nullopt on success and the refusal's text otherwise.
  for (std::uint64_t s = 1; s <= 5; ++s) {
    p.serial = s;
    chain.push_back(signed_by(p, {&a}));
  }
  // Serials 1 to 3 as history, 4 as the target: four operations in serial order.
  ASSERT_EQ(repo::adopt_policies(r(), {chain[2], chain[0], chain[1]}, chain[3], "vek fetch origin"), std::nullopt);
  auto log = r().op_log();
  ASSERT_TRUE(log);
  // The log lists the newest operation first: serial 4 is at index 4 - 4 = 0, serial 1 at index 3.
  for (int s = 4; s >= 1; --s)
    EXPECT_EQ((*log)[4 - s].second.command, "vek fetch origin (policy serial " + std::to_string(s) + ")");
  EXPECT_EQ(repo::known_policies(r())->size(), 4u);
  // Serial equal to the one in force is refused with the serial message.
  EXPECT_EQ(repo::adopt_policies(r(), {}, chain[3], "x"), "policy serial 4 is not greater than the current 4");
  // Another repository's policy.
  Policy foreign = chain[4].policy;
  foreign.repo = RepoId{};
  // Serial 9 is ahead of the 4 in force and the signer is a root, which leaves the repository id
  // as the only ground for refusal.
  foreign.serial = 9;
  EXPECT_EQ(repo::adopt_policies(r(), {}, signed_by(foreign, {&a}), "x"), "policy is for a different repository");
  // A later policy signed by a key that is no root of the one in force.
  const Key eve = key("eve");
  EXPECT_NE(repo::adopt_policies(r(), {}, signed_by(chain[4].policy, {&eve}), "x"), std::nullopt);
  EXPECT_EQ(serial(), 4u);
}

TEST_F(RepoPolicy, AdoptingSkipsWhatIsAlreadyInForce) {
  const Key a = key("ada");
  const RepoId id = *r().id();
  std::vector<SignedPolicy> chain;
  Policy p = Policy::initial(id, a.identity, 1ULL << 50);
  for (std::uint64_t s = 1; s <= 5; ++s) {
    p.serial = s;
    chain.push_back(signed_by(p, {&a}));
  }
  ASSERT_EQ(repo::adopt_policies(r(), {chain[0]}, chain[1], "first"), std::nullopt);
  // Counted after serials 1 and 2 are in, so that only the second adoption is measured.
  const std::size_t ops = r().op_log()->size();
  // With serial 2 in force, 1 and 2 in the history are passed over, whereas a target that is not
  // ahead is refused. The jump from 3 to 5 is accepted: serials must rise, not be consecutive.
  ASSERT_EQ(repo::adopt_policies(r(), {chain[0], chain[1], chain[2]}, chain[4], "vek fetch origin"), std::nullopt);
  auto log = r().op_log();
  ASSERT_EQ(log->size(), ops + 2) << "serials 3 and 5 only";
  EXPECT_EQ((*log)[0].second.command, "vek fetch origin (policy serial 5)");
  EXPECT_EQ((*log)[1].second.command, "vek fetch origin (policy serial 3)");
}

TEST_F(RepoPolicy, RotationCarriesThePolicyAndKeepsSigning) {
  const Key a = key("ada");
  use(a);
  ASSERT_TRUE(trust::init_policy(r()));
  auto rotated = trust::rotate_identity(r());
  ASSERT_TRUE(rotated) << rotated.error().to_string();
  EXPECT_EQ(rotated->old_key, a.id);
  EXPECT_EQ(rotated->identity.previous, std::optional<KeyId>(a.id));
  ASSERT_TRUE(rotated->policy);
  EXPECT_TRUE(rotated->policy->applied);
  EXPECT_EQ(last_op(), "vek identity rotate");
  const Policy p = (*repo::current_policy(r()))->policy;
  // The successor takes the old key's place among the roots; it is not added beside it.
  EXPECT_EQ(p.roots, std::vector<KeyId>{rotated->new_key});
  // The open handle's config has to change too, since the signing below goes through the same
  // handle.
  EXPECT_EQ(r().config.author_key, std::optional<KeyId>(rotated->new_key));
  // The successor signs, and its signatures verify.
  Change c = repo::new_working_copy_change(r().config, {}, "after rotation");
  // Set before the change is encoded and stored, because the signature is made for the hash of the
  // stored object.
  c.kind = ChangeKind::Normal;
  auto h = r().store.put(ObjectKind::Change, c.encode());
  ASSERT_TRUE(h);
  ASSERT_TRUE(trust::sign_change(r(), *h));
  auto status = repo::change_signature_status(r(), *h);
  ASSERT_TRUE(status);
  // Must be an assertion that stops the test: std::get on another alternative would throw.
  ASSERT_TRUE(std::holds_alternative<SignatureValid>(*status));
  EXPECT_EQ(std::get<SignatureValid>(*status).key, rotated->new_key);
}

TEST_F(RepoPolicy, SuccessionRefusalsWriteNothing) {
  const Key a = key("ada"), b = key("bob");
  auto none = trust::rotate_identity(r());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), trust::kNoSecretKey);
  use(b);
  ASSERT_TRUE(trust::init_policy(r()));
  ASSERT_TRUE(trust::policy_grant(r(), a.identity, std::nullopt));
  use(a);  // named by a rule only, no root
  // Counted once both key pairs are saved, so a successor's files written by a refused call would
  // show as a larger number.
  auto keys_before = std::distance(stdfs::directory_iterator(r().user_keys_dir), stdfs::directory_iterator{});
  // A successor that does not follow the current key.
  Identity stray = Identity::successor(b.identity, {}, std::nullopt, 2);
  auto stray_pub = trust::publish_successor_identity(r(), stray, b.secret, "x");
  ASSERT_FALSE(stray_pub);
  EXPECT_EQ(stray_pub.error().to_string(), "the successor identity must name the current key as previous");
  // A rule names A, so rotation would have to edit the policy, and A is no root that could sign
  // that edit.
  auto rotate = trust::rotate_identity(r());
  ASSERT_FALSE(rotate);
  EXPECT_EQ(rotate.error().to_string(), trust::kNotRoot);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(r().user_keys_dir), stdfs::directory_iterator{}), keys_before)
      << "no successor key files";
  EXPECT_EQ(r().config.author_key, std::optional<KeyId>(a.id));
  // Revoking one's own key that the policy names, without being a root: refused before the
  // marker exists, so the key is not revoked here after all.
  auto revoke = trust::revoke_key(r(), a.id, "");
  ASSERT_FALSE(revoke);
  EXPECT_EQ(revoke.error().to_string(), trust::kNotRoot);
  EXPECT_FALSE(stdfs::exists(r().repo_dir / "revoked" / a.id.to_hex()));
  EXPECT_FALSE(*repo::is_key_revoked(r(), a.id));
  // A neither holds B's key nor is a root, so both ways to revoke it are closed.
  auto foreign = trust::revoke_key(r(), b.id, "");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(), "only the key's holder or a policy root can revoke it");
}

TEST_F(RepoPolicy, RootRevokesAKeyThePolicyNames) {
  const Key a = key("ada"), c = key("cyd");
  use(a);
  ASSERT_TRUE(trust::init_policy(r()));
  ASSERT_TRUE(trust::policy_grant(r(), c.identity, std::nullopt));
  auto revoked = trust::revoke_key(r(), c.id, "left");
  ASSERT_TRUE(revoked) << revoked.error().to_string();
  // The inner optional holds the policy edit that came with the revocation. It is set here because
  // the policy names the key, and is already applied since A is the only root.
  ASSERT_TRUE(*revoked);
  EXPECT_TRUE((*revoked)->applied);
  EXPECT_TRUE(stdfs::exists(r().repo_dir / "revoked" / c.id.to_hex()));
  EXPECT_TRUE(*repo::is_key_revoked(r(), c.id));
  EXPECT_FALSE(*repo::is_key_revoked(r(), a.id));
}

TEST_F(RepoPolicy, SerialAtTheTopIsNotWrapped) {
  const Key a = key("ada");
  use(a);
  Policy top = Policy::initial(*r().id(), a.identity, 1ULL << 50);
  // The largest value, 2^64 - 1: adding 1 would wrap to 0, which is not greater than any serial.
  // The policy is recorded directly, as a first policy need not start at 1.
  top.serial = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(repo::record_policy(r(), signed_by(top, {&a}), "top"));
  auto draft = trust::next_policy_draft(r());
  ASSERT_FALSE(draft) << "serial " << draft->serial;
  EXPECT_EQ(draft.error().to_string(), "policy serial 18446744073709551615 cannot be increased");
}

TEST_F(RepoPolicy, UnreadableRevocationMarkerFailsClosed) {
  const Key a = key("ada");
  // Declared before the repository opened on it, so it is destroyed after that repository.
  fs::FaultyFs faulty;
  auto opened = Repo::open(dir / "wc", faulty);
  ASSERT_TRUE(opened);
  faulty.inject({fs::FaultyFs::Op::Stat, "revoked", 0, -1, EACCES});
  auto got = repo::is_key_revoked(*opened, a.id);
  ASSERT_FALSE(got) << "an unreadable marker is not taken for an absent one";
  // The first fault must go, or the next lookup could still meet EACCES instead of ENOENT.
  faulty.clear();
  // The same call fails again, but ENOENT means the marker does not exist, which is the normal
  // state of a key that is not revoked. The error code alone decides between an error and "not
  // revoked".
  faulty.inject({fs::FaultyFs::Op::Stat, "revoked", 0, -1, ENOENT});
  auto absent = repo::is_key_revoked(*opened, a.id);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

}  // namespace
}  // namespace vek::testing
