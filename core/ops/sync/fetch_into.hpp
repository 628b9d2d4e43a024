#pragma once
// A bundle taken into a repository as its bytes arrive, the progress watcher told of each change
// and object: what the transports that stream a fetch share.
#include <functional>
#include <vector>

#include "core/ops/sync/transport.hpp"
#include "core/protocol/bundle_reader.hpp"
#include "core/repo/bundle_intake.hpp"

namespace vek::sync {

// Tells the progress watcher of each change and object, then hands it on.
class CountingVisitor final : public BundleVisitor {
 public:
  explicit CountingVisitor(BundleVisitor& next) : next_(next) {}
  Result<void> change(Bytes bytes, std::vector<Signature> signatures) override;
  Result<void> attestation(SignedAttestation attestation) override;
  Result<void> object(ObjectKind kind, Bytes body) override;
  Result<void> policy(SignedPolicy policy) override;

 private:
  BundleVisitor& next_;
};

// Runs `transfer`, which feeds the bundle's bytes to the reader it is given, and takes the bundle
// into `repo` as they come; nothing of it stays when the transfer or a check fails.
[[nodiscard]] Result<std::vector<Hash>> take_in(Repo& repo, bool allow_missing_deps,
                                                const std::function<Result<void>(BundleReader&)>& transfer);

}  // namespace vek::sync
