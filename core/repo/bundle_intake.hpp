#pragma once
// Taking in a bundle as it arrives, element by element (BundleReader hands them over): the
// objects and changes go into one store batch as they come, which spills into a pack as it
// grows, so memory holds the batch's bounded part and what the checks need (ids, dependencies,
// text blob names), never the bundle. The checks that need the whole bundle run at the end;
// when one refuses, the batch is dropped and nothing of the bundle stays, as with
// `Repo::receive_bundle`, whose checks and texts these are.
#include <memory>
#include <set>
#include <vector>

#include "core/protocol/bundle_reader.hpp"
#include "core/store/store.hpp"

namespace vek {

class Repo;

class BundleIntake final : public BundleVisitor {
 public:
  // `allow_missing_deps`: a shallow history's changes may depend on changes nobody sent.
  BundleIntake(Repo& repo, bool allow_missing_deps);
  ~BundleIntake() override;

  Result<void> change(Bytes bytes, std::vector<Signature> signatures) override;
  Result<void> attestation(SignedAttestation attestation) override;
  Result<void> object(ObjectKind kind, Bytes body) override;
  Result<void> policy(SignedPolicy) override { return {}; }  // policies travel in the refs reply

  // The checks on the whole bundle, then the batch committed and the verified signatures kept.
  // The changes taken in, in bundle order.
  [[nodiscard]] Result<std::vector<Hash>> finish();
  // Drops what was taken in so far (a transfer that failed midway).
  void abandon();

 private:
  struct Incoming {
    Hash id;
    Change header;  // deps, author and time only
    std::vector<Signature> signatures;
    std::vector<TextRef> texts;  // the text blobs its inserts name
  };
  Result<void> put_pending();

  Repo& repo_;
  bool allow_missing_deps_;
  bool owns_batch_;
  std::optional<BatchGuard> scope_;
  std::vector<Incoming> incoming_;
  std::vector<SignedAttestation> attests_;
  std::set<Hash> sent_;  // ids of the plain objects
  std::vector<std::pair<ObjectKind, Bytes>> pending_;
  std::uint64_t pending_bytes_ = 0;
};

}  // namespace vek
