#pragma once
// Signed statements about a repository: a bookmark moved (ref), a tag names a state (tag), changes
// are vouched for (seal), a key was succeeded (rotate) or withdrawn (revoke), a run produced a
// receipt (receipt). The record carries no signature; its id is what signatures cover.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/object_error.hpp"
#include "core/objects/types.hpp"

namespace vek {

struct RefBody {
  std::string name;
  Hash old_state;
  Hash new_state;
  std::uint64_t serial = 0;
  bool operator==(const RefBody&) const = default;
};
struct TagBody {
  std::string name;
  Hash state;
  std::string message;
  bool operator==(const TagBody&) const = default;
};
struct SealBody {
  static constexpr std::size_t kMaxHashes = 4096;
  std::vector<Hash> hashes;  // 1..4096, strictly ascending
  bool operator==(const SealBody&) const = default;
};
struct RotateBody {
  KeyId new_key;  // `new` in the record
  bool operator==(const RotateBody&) const = default;
};
struct RevokeBody {
  KeyId key;
  std::string reason;
  bool operator==(const RevokeBody&) const = default;
};
struct ReceiptBody {
  Hash receipt;
  Hash state;
  std::string run;
  bool operator==(const ReceiptBody&) const = default;
};

using AttestationBody = std::variant<RefBody, TagBody, SealBody, RotateBody, RevokeBody, ReceiptBody>;

struct Attestation {
  AttestationBody body;
  RepoId repo;
  Hlc hlc;

  // "ref", "tag", "seal", "rotate", "revoke" or "receipt", from the body.
  std::string_view kind() const;

  cbor::Value to_value() const;
  Bytes to_cbor() const;
  Hash id() const;
  [[nodiscard]] static std::expected<Attestation, ObjectError> from_cbor(ByteView bytes);

  // A seal of the hashes, sorted and unique, stamped now. Callers pass 1 to 4096 distinct hashes.
  static Attestation new_seal(const RepoId& repo, std::vector<Hash> hashes);

  template <class T>
  const T* as() const {
    return std::get_if<T>(&body);
  }

  bool operator==(const Attestation&) const = default;
};

}  // namespace vek
