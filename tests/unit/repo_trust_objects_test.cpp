// The trust records among the repository's objects: integrity checks know how to read each
// kind, and garbage collection keeps what the policy history and revocation markers name.
#include <gtest/gtest.h>

#include "core/attest/receipt.hpp"
#include "core/attest/attestation.hpp"
#include "core/repo/repo.hpp"
#include "core/store/check_object.hpp"
#include "tests/unit/repo_states_fixture.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/ops/trust/policy_edits.hpp"
#include "core/ops/trust/seal.hpp"
#include "core/ops/trust/succession.hpp"

namespace vek::testing {
namespace {

// The optional is empty until SetUp makes the repository, so r() must not be called before then;
// each test gets its own.
class TrustObjects : public StatesRepoFixture {
 protected:
  void SetUp() override { r_.emplace(init_repo()); }
  Repo& r() { return *r_; }
  std::optional<Repo> r_;
};

TEST_F(TrustObjects, EveryKindHasACheck) {
  auto made = trust::create_identity(r(), "Ada", "ada@example.org", trust::AuthorPlace::Repository, std::nullopt);
  ASSERT_TRUE(made);
  auto policy = trust::init_policy(r());
  ASSERT_TRUE(policy && policy->applied);
  const Hash change = put_change(r(), {}, "c");
  auto seal = trust::seal_changes(r(), {change});
  ASSERT_TRUE(seal);
  // Its hashes need not name stored objects: check_object below is given only a kind and a body,
  // with no store to look them up in.
  const Receipt receipt{"build", Hash{}, Hash{}, {}, Hash{}, {}, 0, 1};
  auto receipt_id = r().store.put(ObjectKind::Receipt, receipt.to_cbor());
  ASSERT_TRUE(receipt_id);
  const std::vector<std::pair<ObjectKind, Hash>> stored = {
      {ObjectKind::Op, head(r()).first},
      {ObjectKind::Attest, *seal},
      {ObjectKind::Policy, (*repo::current_policy(r()))->hash},
      {ObjectKind::Receipt, *receipt_id},
      {ObjectKind::Change, change},
  };
  for (const auto& [kind, id] : stored) {
    auto obj = r().store.read_object(id);
    ASSERT_TRUE(obj) << kind_name(kind);
    ASSERT_EQ(obj->kind, kind);
    EXPECT_EQ(objects::check_object(kind, obj->body), std::nullopt) << kind_name(kind);
    // A record that does not decode is reported by its decoder, never passed or left unread.
    auto broken = objects::check_object(kind, Bytes{0xa1, 0x00, 0x00});
    ASSERT_TRUE(broken) << kind_name(kind);
    // A kind without a decoder would give an error too, so the text is searched to tell a rejected
    // body from an unreadable kind.
    EXPECT_EQ(broken->find("no decoder"), std::string::npos) << kind_name(kind) << ": " << *broken;
  }
}

TEST_F(TrustObjects, GcKeepsThePolicyHistoryAndRevocations) {
  auto made = trust::create_identity(r(), "Ada", "ada@example.org", trust::AuthorPlace::Repository, std::nullopt);
  ASSERT_TRUE(made);
  // A policy the history names although no operation's view does.
  Policy old = Policy::initial(*r().id(), made->second, 1ULL << 50);
  old.serial = 7;
  auto old_id = r().store.put(ObjectKind::Policy, old.to_cbor());
  ASSERT_TRUE(old_id);
  std::filesystem::create_directories(r().repo_dir / "policies");
  // A history entry is a file named after the serial, here 7, that holds the hex id of the policy
  // object. This file is all that ties the stored policy to the repository.
  write(r().repo_dir / "policies" / "7", old_id->to_hex());
  auto revoked = trust::revoke_key(r(), made->first, "");
  ASSERT_TRUE(revoked);
  // The marker is named after the revoked identity and its text is the hex id of the revoke
  // attestation, which is how the test learns that id.
  const std::string marker = read(r().repo_dir / "revoked" / made->first.to_hex());
  const Hash revoke_id = *Hash::from_hex(marker);
  // Nothing refers to this chunk, so it must be missing from the result; without it a walk that
  // returned every object would pass.
  auto stray = r().store.put(ObjectKind::Chunk, as_bytes(std::string_view("stray")));
  ASSERT_TRUE(stray);
  auto reachable = r().reachable_objects();
  ASSERT_TRUE(reachable) << reachable.error().to_string();
  EXPECT_FALSE(reachable->contains(*stray));
  EXPECT_TRUE(reachable->contains(*old_id)) << "the policy history";
  EXPECT_TRUE(reachable->contains(revoke_id)) << "the revoke attestation";
  EXPECT_TRUE(reachable->contains(made->first)) << "the identity that signed it";
  auto known = repo::known_policies(r());
  ASSERT_TRUE(known);
  // This test never calls init_policy, so the hand-written entry with serial 7 is the only one to
  // find.
  ASSERT_EQ(known->size(), 1u);
  EXPECT_EQ(known->front().policy.serial, 7u);
}

}  // namespace
}  // namespace vek::testing
