// Bundles taken in as they arrive: what a transport's `fetch_into` shares.
#include "core/ops/sync/fetch_into.hpp"

#include "core/error/try.hpp"
#include "core/ops/sync/progress.hpp"
#include "core/repo/repo.hpp"
#include "core/timings/timings.hpp"

namespace vek::sync {

// The fallback for a transport that does not stream: the whole bundle is held in memory, reported
// once, then received.
Result<std::vector<Hash>> Transport::fetch_into(Repo& repo, const std::vector<Hash>& changes,
                                                std::optional<std::uint64_t> max_blob, bool allow_missing_deps) {
  VEK_TRY(auto bundle, fetch(changes, max_blob));
  report_received(bundle);
  return repo.receive_bundle(std::move(bundle), false, allow_missing_deps);
}

Result<void> CountingVisitor::change(Bytes bytes, std::vector<Signature> signatures) {
  // The size is read before the move below, which may leave `bytes` empty.
  report_received_element(bytes.size());
  return next_.change(std::move(bytes), std::move(signatures));
}

// Attestations and policies are handed on without being reported.
Result<void> CountingVisitor::attestation(SignedAttestation attestation) {
  return next_.attestation(std::move(attestation));
}

Result<void> CountingVisitor::object(ObjectKind kind, Bytes body) {
  report_received_element(body.size());
  return next_.object(kind, std::move(body));
}

Result<void> CountingVisitor::policy(SignedPolicy policy) { return next_.policy(std::move(policy)); }

// Bytes pass from the reader through the counting visitor to the intake, so each object here must
// outlive the one built on it. Both failure paths abandon the intake before returning.
Result<std::vector<Hash>> take_in(Repo& repo, bool allow_missing_deps,
                                  const std::function<Result<void>(BundleReader&)>& transfer) {
  BundleIntake intake(repo, allow_missing_deps);
  CountingVisitor counting(intake);
  BundleReader reader(counting);
  auto phase = timings::start("fetch: bundle transferred and taken in");
  auto moved = transfer(reader);
  phase.finish();
  if (!moved) {
    intake.abandon();
    return std::unexpected(std::move(moved.error()));
  }
  // A transfer can succeed and still have delivered an incomplete bundle; the reader has the last
  // word on that before the intake is finished.
  if (auto ended = reader.finish(); !ended) {
    intake.abandon();
    return std::unexpected(std::move(ended.error()));
  }
  return intake.finish();
}

}  // namespace vek::sync
