// Signed work end to end: an identity made through the library, then `vek commit`, `log`,
// `show` and `tag` driven as a user runs them, with seals, tampering, rotation and revocation.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/fs/fs.hpp"
#include "core/identity/signature.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/tags.hpp"
#include "tests/e2e/repo_fixture.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/ops/trust/seal.hpp"
#include "core/ops/trust/succession.hpp"

namespace vek::e2e {
namespace {

// Sets up keys, settings, seals and revocations through the trust library, then checks how `vek`
// reports them. Library steps work on a Repo opened for that step, while commits and tags go
// through vek(), so the two sides meet in what the repository and user directory hold. An identity
// and the signing mode must be in place before a commit that is meant to be signed. The change
// hash from commit() is then the handle for later checks.
class TrustE2e : public E2eRepoTest {
 protected:
  Repo open() {
    auto r = Repo::open(wc, fs::posix());
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r).with_user_dir(home);
  }
  KeyId make_identity() {
    Repo r = open();
    auto made = trust::create_identity(r, "Ada", "ada@example.org", trust::AuthorPlace::User, std::nullopt);
    EXPECT_TRUE(made) << made.error().to_string();
    return made->first;
  }
  // Saving matters because later steps open the repository again and would not see a setting held
  // only in this Repo. A failed ASSERT leaves this helper, not the calling test.
  void sign_mode(const std::string& mode) {
    Repo r = open();
    ASSERT_TRUE(r.set_config("core.sign", mode));
    ASSERT_TRUE(r.save_config());
  }
  // The new change: the head that was not there before (changes to other files stay heads).
  Hash commit(const std::string& file, const std::string& message) {
    // Taken before the file is written, so the heads can be compared afterwards: with {A} before
    // and {A, B} after, B is returned.
    auto before = open().current_bookmark_state();
    EXPECT_TRUE(before);
    // The message doubles as the file's content, so two commits to one file need different
    // messages to leave something to commit.
    put(file, message + "\n");
    auto c = vek({"commit", "-m", message});
    EXPECT_EQ(c.code, 0) << c.err;
    auto after = open().current_bookmark_state();
    EXPECT_TRUE(after);
    for (const Hash& h : *after)
      if (std::find(before->begin(), before->end(), h) == before->end()) return h;
    // ADD_FAILURE records the failure without returning, which FAIL could not do in a function
    // that returns a Hash.
    ADD_FAILURE() << "no new head after committing " << message;
    return Hash{};
  }
  std::string status_of(const Hash& h) {
    auto r = vek({"show", "--json", "#" + h.to_hex_prefix(12)});
    EXPECT_EQ(r.code, 0) << r.err;
    auto at = r.out.find("\"signature\":{\"status\":\"");
    // Returning the whole output makes the caller's comparison fail with the JSON in view.
    if (at == std::string::npos) return "none in: " + r.out;
    at += std::string("\"signature\":{\"status\":\"").size();
    // Takes the text up to the closing quote, so {"status":"sealed" yields sealed. The search
    // relies on status being the first field, with no spaces.
    return r.out.substr(at, r.out.find('"', at) - at);
  }
};

TEST_F(TrustE2e, SignedCommitsShowSignedAndTamperingShowsInvalid) {
  const KeyId key = make_identity();
  sign_mode("change");
  const Hash h = commit("a.txt", "signed work");
  EXPECT_EQ(status_of(h), "signed");
  auto show = vek({"show", "#" + h.to_hex_prefix(12)});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_NE(show.out.find("signed by Ada <ada@example.org> key " + key.to_hex_prefix(12)), std::string::npos) << show.out;
  auto log = vek({"log"});
  ASSERT_EQ(log.code, 0) << log.err;
  EXPECT_NE(log.out.find("Ada"), std::string::npos) << "the author's name, not \"unknown\": " << log.out;
  EXPECT_NE(log.out.find("signed"), std::string::npos) << log.out;

  // One flipped byte of the stored signature.
  {
    Repo r = open();
    auto sigs = r.store.signatures<Signature>(h);
    // The flip below indexes the first signature, so exactly one must be there.
    ASSERT_TRUE(sigs && sigs->size() == 1);
    (*sigs)[0].ed[0] ^= 1;
    // Stored again under the same change hash, so the lookups below reach the damaged signature.
    ASSERT_TRUE(r.store.write_signature_file(h, Signature::list_to_cbor(*sigs)));
  }
  EXPECT_EQ(status_of(h), "invalid");
  show = vek({"show", "#" + h.to_hex_prefix(12)});
  EXPECT_NE(show.out.find("INVALID signature: Ed25519 signature invalid"), std::string::npos) << show.out;
}

TEST_F(TrustE2e, WithoutAKeySigningRefusesAndStoresNothing) {
  sign_mode("change");
  {
    Repo r = open();
    // Names a key for which this test has created no secret, so signing is demanded but cannot be
    // done.
    ASSERT_TRUE(r.set_config("author.key", std::string(64, 'a')));
    ASSERT_TRUE(r.save_config());
  }
  put("a.txt", "x\n");
  auto c = vek({"commit", "-m", "refused"});
  EXPECT_NE(c.code, 0);
  EXPECT_NE(c.err.find("core.sign is \"change\" but no secret key is available for author.key"), std::string::npos)
      << c.err;
}

TEST_F(TrustE2e, SealedUnsignedChangeShowsSealed) {
  // An identity alone does not turn signing on: core.sign is left unset here, and the commit comes
  // out unsigned.
  make_identity();
  const Hash plain = commit("a.txt", "unsigned work");
  EXPECT_EQ(status_of(plain), "unsigned");
  {
    Repo r = open();
    auto seal = trust::seal_changes(r, {plain});
    ASSERT_TRUE(seal) << seal.error().to_string();
  }
  // The same hash now reads differently, so sealing added to the change without replacing it.
  EXPECT_EQ(status_of(plain), "sealed");
}

TEST_F(TrustE2e, RotationKeepsSigningAndRevocationIsShown) {
  const KeyId first = make_identity();
  sign_mode("change");
  const Hash before = commit("a.txt", "first key");
  KeyId second{};
  {
    Repo r = open();
    auto rotated = trust::rotate_identity(r);
    ASSERT_TRUE(rotated) << rotated.error().to_string();
    second = rotated->new_key;
  }
  // The signing mode saved before the rotation still applies, and a different file keeps the first
  // change as a head of its own.
  const Hash after = commit("b.txt", "second key");
  auto json = vek({"show", "--json", "#" + after.to_hex_prefix(12)});
  // Matching status and full key as one string proves the new key signed, not merely that some key
  // did.
  EXPECT_NE(json.out.find("\"status\":\"signed\",\"key\":\"" + second.to_hex()), std::string::npos) << json.out;
  EXPECT_EQ(status_of(before), "signed") << "the old key's signatures still hold";
  {
    Repo r = open();
    // Only its holder or a policy root may revoke a key: the old one is no longer the user's.
    auto refused = trust::revoke_key(r, first, "retired");
    ASSERT_FALSE(refused);
    auto revoked = trust::revoke_key(r, second, "stolen");
    ASSERT_TRUE(revoked) << revoked.error().to_string();
  }
  auto show = vek({"show", "#" + after.to_hex_prefix(12)});
  EXPECT_NE(show.out.find("(KEY REVOKED)"), std::string::npos) << show.out;
  auto log = vek({"log", "--json"});
  // Shows only that some entry in the log is marked revoked; the `show` checks on either side tell
  // which change it is.
  EXPECT_NE(log.out.find("\"revoked\":true"), std::string::npos) << log.out;
  show = vek({"show", "#" + before.to_hex_prefix(12)});
  EXPECT_EQ(show.out.find("(KEY REVOKED)"), std::string::npos) << "the first key is not revoked: " << show.out;
}

TEST_F(TrustE2e, TagsAreSignedWithTheUsersKey) {
  // Made before any identity exists, so the first tag has a change to name but no key to sign it.
  commit("a.txt", "tagged");
  auto unsigned_tag = vek({"tag", "create", "v0"});
  ASSERT_EQ(unsigned_tag.code, 0) << unsigned_tag.err;
  EXPECT_NE(unsigned_tag.out.find("unsigned"), std::string::npos) << unsigned_tag.out;
  make_identity();
  auto tag = vek({"tag", "create", "v1"});
  ASSERT_EQ(tag.code, 0) << tag.err;
  EXPECT_NE(tag.out.find("signed by Ada"), std::string::npos) << tag.out;
  auto list = vek({"tag", "list", "--json"});
  EXPECT_NE(list.out.find("\"signer\":\"Ada\""), std::string::npos) << list.out;
  Repo r = open();
  auto att = r.tag_attestation("v1");
  // Two layers are checked: the read succeeded, and it found an attestation for the tag.
  ASSERT_TRUE(att && *att);
  ASSERT_EQ((*att)->signatures.size(), 1u);
  auto signer = trust::identity(r, (*att)->signatures[0].key);
  ASSERT_TRUE(signer);
  // Verifies the stored signature over the attestation's id with the key it names, so the test
  // does not rest on printed text alone.
  EXPECT_TRUE(signer->verify((*att)->signatures[0], SigningDomain::Attest, (*att)->id));
}

}  // namespace
}  // namespace vek::e2e
