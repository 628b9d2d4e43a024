// Change signatures and seals: the verdict on a change under every rule of the check, and the
// limits of sealing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/attest/attestation.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/tags.hpp"
#include "core/store/atomic.hpp"
#include "tests/unit/repo_states_fixture.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/ops/trust/seal.hpp"
#include "core/ops/trust/succession.hpp"

namespace vek::testing {
namespace {

// The secret is generated as the struct is made; identity and id stay empty until key() derives
// them from it.
struct Key {
  Secret secret = Secret::generate();
  Identity identity;
  KeyId id{};
};

// Holds one repository per test and the steps to set up a verdict: key() makes a signer, change()
// stores something to sign, sign() attaches a signature directly, and use() picks the key that the
// trust functions act with.
class RepoSigning : public StatesRepoFixture {
 protected:
  void SetUp() override { r_.emplace(init_repo()); }
  Repo& r() { return *r_; }

  // With `stored` false the identity is kept out of the store, so signatures by this key come from
  // a signer the repository cannot look up. `expires` is on the same scale as the `when` passed to
  // change().
  Key key(const std::string& name, std::optional<std::uint64_t> expires = std::nullopt,
          std::vector<KeyId> delegates = {}, bool stored = true) {
    Key k;
    k.identity = Identity::from_seeds(k.secret, name, name + "@example.org", 1);
    k.identity.expires = expires;
    k.identity.delegates = std::move(delegates);
    k.id = k.identity.key_id();
    if (stored) {
      EXPECT_TRUE(r().store.put_identity(k.identity));
    }
    return k;
  }
  // Author and time are set by hand because the verdict depends on both: who may sign, and whether
  // the key had expired at `when`.
  Hash change(const KeyId& author, std::uint64_t when, const std::string& msg = "c") {
    Change c = repo::new_working_copy_change(r().config, {}, msg);
    c.kind = ChangeKind::Normal;
    c.author = author;
    c.hlc = Hlc{when, 0};
    auto h = r().store.put(ObjectKind::Change, c.encode());
    EXPECT_TRUE(h);
    return *h;
  }
  // Signs the hash and adds the signature to the store without going through trust::sign_change,
  // so a test can attach signatures by the wrong key or in the wrong domain.
  void sign(const Hash& h, const Key& k, SigningDomain d = SigningDomain::Change) {
    ASSERT_TRUE(r().store.add_signature(h, identity::sign(k.secret, d, k.id, h)));
  }
  // Makes `k` the user's key (secret file and author.key).
  void use(const Key& k) {
    // The pair is saved before the author is set. Sealing, revoking and signing through trust::
    // then act as this key until use() is called with another.
    auto saved = trust::save_key_pair(r(), k.identity, k.secret);
    ASSERT_TRUE(saved) << saved.error().to_string();
    ASSERT_TRUE(trust::set_author(r(), k.identity, k.id, trust::AuthorPlace::Repository));
  }
  std::optional<Repo> r_;
};

// Flattens a verdict into one string so that a table can hold the expected result, for example
// "signed by old (revoked)". The name is the signer's, which for a delegate differs from the
// author's.
std::string describe(const SignatureStatus& s) {
  if (std::holds_alternative<SignatureUnsigned>(s)) return "unsigned";
  if (auto* bad = std::get_if<SignatureInvalid>(&s)) return "invalid: " + bad->reason;
  const auto& ok = std::get<SignatureValid>(s);
  return std::string(ok.sealed ? "sealed" : "signed") + " by " + ok.name + (ok.revoked ? " (revoked)" : "");
}

TEST_F(RepoSigning, VerdictOfEachRule) {
  const Key author = key("ada", 1000);
  const Key helper = key("del");
  const Key boss = key("boss", std::nullopt, {helper.id});
  const Key stranger = key("eve");
  const Key unknown = key("ghost", std::nullopt, {}, false);
  const std::string u = unknown.id.to_hex_prefix(12), s = stranger.id.to_hex_prefix(12),
                    a = author.id.to_hex_prefix(12);
  // `make` is a function, so a case's change and signatures come into being only when the loop
  // reaches it.
  struct Case {
    std::string name;
    std::function<Hash()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no signature, no seal", [&] { return change(author.id, 10); }, "unsigned"},
      {"author's own signature",
       [&] {
         Hash h = change(author.id, 10);
         sign(h, author);
         return h;
       },
       "signed by ada"},
      {"unknown key", [&] {
         Hash h = change(author.id, 10);
         sign(h, unknown);
         return h;
       },
       "invalid: unknown key " + u},
      {"neither author nor delegate",
       [&] {
         Hash h = change(author.id, 10);
         sign(h, stranger);
         return h;
       },
       "invalid: key " + s + " is neither the author nor a delegate"},
      {"a bad signature, then a good one",
       [&] {
         // The stranger's signature alone would be invalid, as in the case above; a later good one
         // must still be found, so the check cannot stop at the first failure.
         Hash h = change(boss.id, 10);
         sign(h, stranger);
         sign(h, boss);
         return h;
       },
       "signed by boss"},
      {"a delegate of the author", [&] {
         Hash h = change(boss.id, 10);
         sign(h, helper);
         return h;
       },
       "signed by del"},
      {"no author: any known key", [&] {
         Hash h = change(KeyId{}, 10);
         sign(h, stranger);
         return h;
       },
       "signed by eve"},
      {"made at the expiry instant", [&] {
         // Expiry is inclusive: a change stamped 1000 is accepted from a key that expires at 1000,
         // and the next case's 1001 is not.
         Hash h = change(author.id, 1000);
         sign(h, author);
         return h;
       },
       "signed by ada"},
      {"made a millisecond after the expiry", [&] {
         Hash h = change(author.id, 1001);
         sign(h, author);
         return h;
       },
       "invalid: key " + a + " had expired when the change was made"},
      {"the ML-DSA-65 half altered", [&] {
         Hash h = change(author.id, 10);
         Signature sig = identity::sign(author.secret, SigningDomain::Change, author.id, h);
         // One flipped bit in this half leaves the Ed25519 half intact, so the case shows that a
         // signature needs both halves to verify.
         sig.ml[100] ^= 1;
         EXPECT_TRUE(r().store.add_signature(h, sig));
         return h;
       },
       "invalid: ML-DSA-65 signature invalid"},
      {"signed in the wrong domain", [&] {
         Hash h = change(author.id, 10);
         // Right key and right hash, but signed for attestations; the change check verifies in the
         // Change domain, so the signature cannot be carried over.
         sign(h, author, SigningDomain::Attest);
         return h;
       },
       "invalid: Ed25519 signature invalid"},
  };
  for (const Case& c : cases) {
    auto status = repo::change_signature_status(r(), c.make());
    ASSERT_TRUE(status) << c.name << ": " << status.error().to_string();
    EXPECT_EQ(describe(*status), c.want) << c.name;
  }
}

TEST_F(RepoSigning, SealsAuthenticateWhatTheyCover) {
  const Key author = key("ada", 1000);
  use(author);
  const Hash sealed = change(author.id, 500, "sealed");
  const Hash own = change(author.id, 500, "own");
  sign(own, author);
  const Hash other = change(author.id, 500, "left out");
  auto seal = trust::seal_changes(r(), {sealed, own, sealed});
  ASSERT_TRUE(seal) << seal.error().to_string();
  auto att = r().store.get_record<Attestation>(*seal, ObjectKind::Attest);
  ASSERT_TRUE(att);
  // as<SealBody>() gives null when the attestation has another body, so it is checked before the
  // dereference below.
  ASSERT_TRUE(att->as<SealBody>());
  EXPECT_EQ(att->as<SealBody>()->hashes.size(), 2u) << "duplicates are sealed once";
  // The seal was made now, long after the key expired at 1000: the change's time counts.
  EXPECT_EQ(describe(*repo::change_signature_status(r(), sealed)), "sealed by ada");
  EXPECT_EQ(describe(*repo::change_signature_status(r(), own)), "signed by ada") << "a change's own signature wins";
  // A "seals" entry naming a seal that does not list the change does not authenticate it.
  ASSERT_TRUE(r().store.add_to_index("seals", other, *seal));
  EXPECT_EQ(describe(*repo::change_signature_status(r(), other)), "unsigned");
}

TEST_F(RepoSigning, RevokedSignerStillAuthenticatesWithTheFlag) {
  const Key author = key("ada");
  use(author);
  // Signed before the key is revoked; the verdict afterwards stays valid and only gains the flag.
  const Hash h = change(author.id, 10);
  sign(h, author);
  auto none = trust::revoke_key(r(), author.id, "lost laptop");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none) << "no policy names the key";
  EXPECT_EQ(describe(*repo::change_signature_status(r(), h)), "signed by ada (revoked)");
}

// The verdicts of a page of changes, checked together on the pool, are each change's own
// verdict in order, for every rule, seals and a revoked signer among them; a damaged signature
// file fails its change alone, with the error checking it alone gives.
TEST_F(RepoSigning, APageOfVerdictsIsEachChangesVerdict) {
  const Key author = key("ada", 1000);
  const Key helper = key("del");
  const Key boss = key("boss", std::nullopt, {helper.id});
  const Key stranger = key("eve");
  const Key unknown = key("ghost", std::nullopt, {}, false);
  const Key gone = key("old");
  use(author);
  // The argument is the round, which is added to the timestamp. Over rounds 0 to 3 the early
  // changes are stamped 10 to 13, well before ada's expiry at 1000, and the late ones 1001 to
  // 1004, all past it.
  struct Case {
    std::function<Hash(int)> make;
    std::string want;  // empty: fails
  };
  const std::vector<Case> kinds = {
      {[&](int i) { return change(author.id, 10 + i); }, "unsigned"},
      {[&](int i) {
         Hash h = change(author.id, 10 + i);
         sign(h, author);
         return h;
       },
       "signed by ada"},
      {[&](int i) {
         Hash h = change(author.id, 10 + i);
         sign(h, unknown);
         return h;
       },
       "invalid: unknown key " + unknown.id.to_hex_prefix(12)},
      {[&](int i) {
         Hash h = change(boss.id, 10 + i);
         sign(h, stranger);
         sign(h, helper);
         return h;
       },
       "signed by del"},
      {[&](int i) {
         Hash h = change(author.id, 1001 + i);
         sign(h, author);
         return h;
       },
       "invalid: key " + author.id.to_hex_prefix(12) + " had expired when the change was made"},
      {[&](int i) {
         Hash h = change(author.id, 10 + i);
         // The seal is made with the key chosen by use(), which is still ada while the page is
         // being built.
         EXPECT_TRUE(trust::seal_changes(r(), {h}));
         return h;
       },
       "sealed by ada"},
      {[&](int i) {
         Hash h = change(author.id, 10 + i);
         // An invalid signature on the change itself does not hide the seal: the verdict falls
         // through to it.
         sign(h, stranger);
         EXPECT_TRUE(trust::seal_changes(r(), {h}));
         return h;
       },
       "sealed by ada"},
      {[&](int i) {
         Hash h = change(gone.id, 10 + i);
         sign(h, gone);
         return h;
       },
       "signed by old (revoked)"},
      {[&](int i) {
         Hash h = change(author.id, 10 + i);
         // Writes junk where the store keeps this change's signatures. The directory may not exist
         // yet, and the temporary stream closes at the end of its statement, so the bytes are on
         // file before the check reads them.
         auto path = r().store.sig_path(h);
         std::filesystem::create_directories(path.parent_path());
         std::ofstream(path, std::ios::binary) << "not a signature list";
         return h;
       },
       ""},
  };
  std::vector<Hash> page;
  std::vector<std::string> want;
  // Four rounds of nine kinds give 36 changes. The kinds are interleaved, with damaged entries at
  // 8, 17, 26 and 35, so a result put in the wrong slot or a failure spreading to its neighbours
  // would show.
  for (int round = 0; round < 4; ++round)
    for (const Case& c : kinds) {
      page.push_back(c.make(round));
      want.push_back(c.want);
    }
  // Must come after the whole page is made: switching earlier would have the seals made by "old",
  // and the cases that expect "sealed by ada" would fail.
  use(gone);  // a key is revoked by its holder
  auto revoked = trust::revoke_key(r(), gone.id, "lost");
  ASSERT_TRUE(revoked) << revoked.error().to_string();
  const auto verdicts = repo::change_signature_statuses(r(), page);
  ASSERT_EQ(verdicts.size(), page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    auto alone = repo::change_signature_status(r(), page[i]);
    // Both ways must agree on success or failure before either value or error is read.
    ASSERT_EQ(verdicts[i].has_value(), alone.has_value()) << i;
    if (!alone) {
      EXPECT_EQ(verdicts[i].error().to_string(), alone.error().to_string()) << i;
      // Only a damaged file may fail. The reverse is covered too, since describe() never returns
      // an empty string to match an empty `want`.
      EXPECT_TRUE(want[i].empty()) << i;
      continue;
    }
    EXPECT_EQ(*verdicts[i], *alone) << i;
    EXPECT_EQ(describe(*verdicts[i]), want[i]) << i;
  }
  EXPECT_TRUE(repo::change_signature_statuses(r(), {}).empty());
}

TEST_F(RepoSigning, SealingRefusals) {
  const Key author = key("ada");
  const Hash known = change(author.id, 1);
  const Hash missing = hash::object_id(ObjectKind::Change, as_bytes(std::string_view("nowhere")));
  // The identity is stored but use() has not been called, so there is no secret key to seal with,
  // and that is reported even though the change is known.
  auto no_key = trust::seal_changes(r(), {known});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(), trust::kNoSecretKey);
  use(author);
  // One distinct hash repeated 4097 times. It is refused all the same, so the limit applies to the
  // list as given, before duplicates are dropped.
  std::vector<Hash> too_many(4097, known);
  struct Case {
    std::string name;
    std::vector<Hash> hashes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", {}, "nothing to seal"},
      {"4097 with duplicates", too_many, "a seal covers at most 4096 changes"},
      {"unknown change", {known, missing}, "unknown change " + missing.to_hex_prefix(12)},
  };
  for (const Case& c : cases) {
    auto got = trust::seal_changes(r(), c.hashes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().to_string(), c.want) << c.name;
  }
  std::vector<Hash> many;
  {
    // The inner block ends the batch before the sealing call that follows it.
    auto batch = r().store.begin_batch();
    for (int i = 0; i < 4096; ++i) {
      // Small distinct chunks, "0" to "4095", serve as the sealed ids, since the test needs 4096
      // known objects rather than real changes.
      auto h = r().store.put(ObjectKind::Chunk, as_bytes(std::to_string(i)));
      ASSERT_TRUE(h);
      many.push_back(*h);
    }
  }
  EXPECT_TRUE(trust::seal_changes(r(), many)) << "4096 is the limit, not beyond it";
}

TEST_F(RepoSigning, UnsealedChangesOfTheUser) {
  // With no user key set at all the error is kNoIdentity, unlike sealing, which reports
  // kNoSecretKey.
  auto no_key = trust::unsealed_changes(r());
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(), trust::kNoIdentity);
  const Key me = key("ada");
  const Key other = key("bob");
  use(me);
  const Hash mine = change(me.id, 1, "mine");
  const Hash anonymous = change(KeyId{}, 2, "anonymous");
  const Hash theirs = change(other.id, 3, "theirs");
  const Hash signed_one = change(me.id, 4, "signed");
  sign(signed_one, me);
  std::vector<Hash> heads{mine, anonymous, theirs, signed_one};
  std::sort(heads.begin(), heads.end());
  // The bookmark makes all four changes reachable as heads, so what the result leaves out is left
  // out by author or signature.
  ASSERT_TRUE(r().set_bookmark("main", heads));
  // A change without an author counts as the user's to seal; bob's change and the one already
  // signed do not. Sorted because the hash order cannot be known in advance.
  std::vector<Hash> want{mine, anonymous};
  std::sort(want.begin(), want.end());
  auto before = trust::unsealed_changes(r());
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(*before, want);
  ASSERT_TRUE(trust::seal_changes(r(), {mine}));
  auto after = trust::unsealed_changes(r());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::vector<Hash>{anonymous});
}

TEST_F(RepoSigning, SignChangeNeedsTheKeyAndTagsAreSignedWithIt) {
  const Hash h = change(KeyId{}, 1);
  // Nothing has called use() yet, so signing has no secret key and must fail.
  auto none = trust::sign_change(r(), h);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), trust::kNoSecretKey);
  const Key me = key("ada");
  use(me);
  ASSERT_TRUE(r().set_bookmark("main", {h}));
  auto tag = r().create_tag("v1", {h}, "first");
  ASSERT_TRUE(tag) << tag.error().to_string();
  EXPECT_EQ(tag->signer, std::optional<std::string>("ada"));
  auto stored = r().tag_attestation("v1");
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->signatures.size(), 1u);
  // The tag's signature covers the attestation's id in the Attest domain, not the hash of the
  // tagged change.
  EXPECT_TRUE(me.identity.verify((*stored)->signatures[0], SigningDomain::Attest, (*stored)->id));
}

}  // namespace
}  // namespace vek::testing
