#pragma once
// A bundle read as its bytes arrive: each change entry, attestation, object and policy is handed
// on as soon as it is whole, so a reader holds one element and the bytes not yet used, never the
// bundle. The elements are checked as `protocol::decode_bundle` checks them, with the same texts;
// what needs the whole bundle (a change's text blobs among the objects) is the receiver's.
#include <cstdint>
#include <vector>

#include "core/error/error.hpp"
#include "core/identity/signature.hpp"
#include "core/objects/types.hpp"
#include "core/protocol/signed.hpp"
#include "core/util/bytes.hpp"

namespace vek {

// What a bundle holds, in wire order: changes, attestations, objects, policies.
class BundleVisitor {
 public:
  virtual ~BundleVisitor() = default;
  [[nodiscard]] virtual Result<void> change(Bytes bytes, std::vector<Signature> signatures) = 0;
  [[nodiscard]] virtual Result<void> attestation(SignedAttestation attestation) = 0;
  [[nodiscard]] virtual Result<void> object(ObjectKind kind, Bytes body) = 0;
  [[nodiscard]] virtual Result<void> policy(SignedPolicy policy) = 0;
};

// The most one element of a bundle may hold: a peer could announce a byte string of any length
// and leave the reader waiting for it with all it sent so far.
inline constexpr std::size_t kMaxBundleElement = std::size_t{1} << 30;

class BundleReader {
 public:
  explicit BundleReader(BundleVisitor& visitor) : visitor_(visitor) {}

  // Takes the next bytes of the bundle and hands on every element they complete. The first
  // error ends the reading for good.
  [[nodiscard]] Result<void> feed(ByteView bytes);
  // The bundle must have ended exactly with the bytes fed.
  [[nodiscard]] Result<void> finish();

 private:
  enum class State : std::uint8_t { Start, Key, Elements, Done };
  // One step on the bytes at hand; false when it needs more of them.
  Result<bool> step();
  Result<void> element(std::uint64_t key, cbor::Value v);

  BundleVisitor& visitor_;
  Bytes buffer_;
  std::size_t pos_ = 0;
  State state_ = State::Start;
  std::uint64_t entries_left_ = 0, entry_index_ = 0, previous_key_ = 0;
  std::uint64_t key_ = 0, elements_left_ = 0;
  bool seen_[3] = {false, false, false};  // changes, attests, objects
  std::optional<Error> failed_;
};

}  // namespace vek
