// Receipts a repository keeps: what it refuses, what it keeps of the signatures handed with a
// receipt, and how a state's list is found again.
#include <gtest/gtest.h>

#include "core/repo/repo.hpp"
#include "tests/unit/repo_states_fixture.hpp"
#include "core/ops/trust/kept_receipts.hpp"

namespace vek::testing {
namespace {

// Runs the keeping and listing of receipts against a repository made afresh for each test. The
// fixture builds a signed receipt for a state given by its heads; the tests hand it to
// trust::keep_receipt and then look at what trust::receipts_for_state lists or which signatures
// the store holds. A Runner is a signing secret with the identity and key id derived from it, so
// two Runners stand for two unrelated signers.
struct Runner {
  Secret secret = Secret::generate();
  Identity identity = Identity::from_seeds(secret, "ci", "ci@example.org", 5);
  KeyId key = identity.key_id();
};

class KeptReceipts : public StatesRepoFixture {
 protected:
  void SetUp() override {
    r_.emplace(init_repo());
    a_ = put_change(r(), {}, "a");
    b_ = put_change(r(), {}, "b");
  }
  Repo& r() { return *r_; }

  // A receipt of a run on the state of `heads`, signed by the runner.
  SignedReceipt receipt(const Runner& runner, std::vector<Hash> heads, RepoId repo, std::uint64_t when,
                        const std::string& job = "build") {
    // The state is named by a hash of the encoded heads, so sorting first makes {a_, b_} and {b_,
    // a_} the same state.
    std::sort(heads.begin(), heads.end());
    SignedReceipt s;
    s.receipt = Receipt{job, Hash{}, Hash{}, {}, Hash{}, {}, 0, 12};
    s.attestation = Attestation{ReceiptBody{s.receipt.id(), hash::object_id(ObjectKind::State, StateObject::encode(heads)),
                                            "run"},
                                repo, Hlc{when, 0}};
    // Signed last, since the signature is over the attestation's id: receipt, state, repository
    // and time must already be in place.
    s.signatures = {identity::sign(runner.secret, SigningDomain::Attest, runner.key, s.attestation.id())};
    s.runner = runner.identity;
    return s;
  }
  // Empty until SetUp fills it; r() dereferences it unchecked.
  std::optional<Repo> r_;
  Hash a_{}, b_{};
};

TEST_F(KeptReceipts, Refusals) {
  const Runner runner;
  const RepoId here = *r().id();
  RepoId elsewhere = here;
  elsewhere.bytes[0] ^= 1;
  SignedReceipt forged = receipt(runner, {a_}, elsewhere, 1);
  forged.signatures[0].ed[0] ^= 1;
  struct Case {
    std::string name;
    SignedReceipt input;
    std::string want_prefix;
  };
  // The first input has both faults, yet the signature message is expected, which pins the order
  // of the two checks.
  const std::vector<Case> cases = {
      {"bad signature, other repository", forged, "receipt does not verify: "},
      {"good signature, other repository", receipt(runner, {a_}, elsewhere, 1), "that receipt is for another repository"},
  };
  for (const Case& c : cases) {
    auto got = trust::keep_receipt(r(), c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().to_string().starts_with(c.want_prefix)) << c.name << ": " << got.error().to_string();
  }
  // Both refused receipts were about {a_}, so an empty list here shows that a refusal leaves
  // nothing listed.
  EXPECT_TRUE(trust::receipts_for_state(r(), {a_})->empty());
}

TEST_F(KeptReceipts, KeptOncePerStateOldestFirst) {
  const Runner runner;
  const RepoId here = *r().id();
  // Kept first although its time is 20, so the order 10, 20 expected below cannot come from the
  // order of keeping.
  auto later = trust::keep_receipt(r(), receipt(runner, {a_, b_}, here, 20, "test"));
  ASSERT_TRUE(later) << later.error().to_string();
  auto earlier = trust::keep_receipt(r(), receipt(runner, {b_, a_}, here, 10));
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(trust::keep_receipt(r(), receipt(runner, {a_, b_}, here, 10)));  // the same again
  // Heads reversed and one repeated: the look-up must still find the state the receipts were made
  // for.
  auto list = trust::receipts_for_state(r(), {b_, a_, b_});
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].attestation_id, *earlier);
  EXPECT_EQ((*list)[1].attestation_id, *later);
  EXPECT_EQ((*list)[0].problem, std::nullopt);
  EXPECT_FALSE((*list)[0].revoked);
  EXPECT_TRUE(trust::receipts_for_state(r(), {a_})->empty()) << "another state";
}

TEST_F(KeptReceipts, OnlyVerifyingSignaturesAreKeptAndNoneDisplacesAGoodOne) {
  const Runner runner;
  const Runner stranger;  // not stored anywhere
  SignedReceipt s = receipt(runner, {a_}, *r().id(), 1);
  const Signature good = s.signatures[0];
  Signature forged = good;
  forged.ed[5] ^= 1;
  // A valid signature, but the receipt carries just the runner's identity, so this one cannot be
  // checked and must be dropped.
  s.signatures.push_back(identity::sign(stranger.secret, SigningDomain::Attest, stranger.key, s.attestation.id()));
  auto id = trust::keep_receipt(r(), s);
  ASSERT_TRUE(id) << id.error().to_string();
  // The same receipt again, now carrying a forged signature under the runner's key.
  SignedReceipt again = s;
  // Good and forged share one key, so a store that let the last signature per key win would lose
  // the good one.
  again.signatures = {good, forged};
  ASSERT_TRUE(trust::keep_receipt(r(), again));
  auto kept = r().store.signatures<Signature>(*id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<Signature>{good});
}

TEST_F(KeptReceipts, RevokedRunnerIsStillListed) {
  const Runner runner;
  ASSERT_TRUE(trust::keep_receipt(r(), receipt(runner, {a_}, *r().id(), 1)));
  std::filesystem::create_directories(r().repo_dir / "revoked");
  // The marker is a file named by the runner's key, written after the receipt was kept, so
  // revocation has to be noticed when listing.
  write(r().repo_dir / "revoked" / runner.key.to_hex(), std::string(64, '0'));
  auto list = trust::receipts_for_state(r(), {a_});
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_TRUE((*list)[0].revoked);
}

TEST_F(KeptReceipts, LoadingSomethingElse) {
  // Stored under the same object kind as a receipt's attestation, so the refusal must come from
  // the body it holds.
  Attestation tag{TagBody{"v1", Hash{}, ""}, *r().id(), Hlc{1, 0}};
  auto stored = r().store.put(ObjectKind::Attest, tag.to_cbor());
  ASSERT_TRUE(stored);
  auto got = trust::load_kept_receipt(r(), *stored);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "#" + stored->to_hex_prefix(12) + " is not a receipt");
}

}  // namespace
}  // namespace vek::testing
