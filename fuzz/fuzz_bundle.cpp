// Bundles from arbitrary bytes: decoding fails cleanly or gives changes that encode again to a
// bundle decoding to the same changes, attestations and policies; read as it arrives, in two
// pieces, a bundle that decodes whole gives the same elements in the same order.
#include <cstddef>
#include <cstdint>

#include "core/protocol/bundle.hpp"
#include "core/protocol/bundle_reader.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

struct Gathered final : vek::BundleVisitor {
  std::vector<vek::Hash> changes;
  vek::Bundle bundle;
  vek::Result<void> change(vek::Bytes bytes, std::vector<vek::Signature>) override {
    changes.push_back(vek::hash::object_id(vek::ObjectKind::Change, bytes));
    return {};
  }
  vek::Result<void> attestation(vek::SignedAttestation a) override {
    bundle.attests.push_back(std::move(a));
    return {};
  }
  vek::Result<void> object(vek::ObjectKind kind, vek::Bytes body) override {
    bundle.objects.push_back({kind, std::move(body)});
    return {};
  }
  vek::Result<void> policy(vek::SignedPolicy p) override {
    bundle.policies.push_back(std::move(p));
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vek::ByteView in(data, size);
  Gathered gathered;
  vek::BundleReader reader(gathered);
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  const bool streamed = reader.feed(in.subspan(0, cut)) && reader.feed(in.subspan(cut)) && reader.finish();
  auto b = vek::protocol::decode_bundle_response(in);
  if (!b) return 0;
  FUZZ_CHECK(streamed);
  FUZZ_CHECK(gathered.changes == b->change_hashes);
  FUZZ_CHECK(gathered.bundle.objects == b->objects);
  FUZZ_CHECK(gathered.bundle.attests == b->attests);
  FUZZ_CHECK(gathered.bundle.policies == b->policies);
  FUZZ_CHECK(b->change_hashes.size() == b->changes.size());
  FUZZ_CHECK(b->stored_changes.empty());
  auto again = vek::protocol::decode_bundle_response(vek::protocol::encode_bundle(*b));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->changes == b->changes);
  FUZZ_CHECK(again->attests == b->attests);
  FUZZ_CHECK(again->policies == b->policies);
  return 0;
}
