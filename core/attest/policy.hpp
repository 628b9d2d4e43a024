#pragma once
// The trust policy: which repository it governs, its serial, the root keys and how many of them
// must sign a successor, ordered rules of who may update which bookmarks, the identities behind
// the keys, revoked keys and an expiry. Signatures live beside it, never inside.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/signature.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/object_error.hpp"
#include "core/objects/types.hpp"

namespace vek {

// What each change pushed under a rule must show.
enum class Require : std::uint8_t { Signed = 0, Sealed = 1, Any = 2 };
std::string_view require_name(Require r);  // "signed", "sealed", "any"

struct PolicyRule {
  std::string pattern;        // `*` matches any run of bytes
  std::vector<KeyId> keys;    // ascending, unique
  std::uint32_t threshold = 1;  // 1..keys.size(); carried and shown, not counted anywhere
  Require require = Require::Any;
  bool allow_conflicts = false;

  bool operator==(const PolicyRule&) const = default;
};

struct Policy {
  static constexpr int kMaxChain = 32;  // keys compared by key_precedes: the start and 31 predecessors

  RepoId repo;
  std::uint64_t serial = 1;
  std::vector<KeyId> roots;  // ascending, unique
  std::uint32_t root_threshold = 1;
  std::vector<PolicyRule> rules;  // the first matching rule decides
  std::vector<Identity> identities;
  std::vector<KeyId> revoked;  // ascending, unique
  std::uint64_t expires = 0;

  Bytes to_cbor() const;
  [[nodiscard]] static std::expected<Policy, ObjectError> from_cbor(ByteView bytes);
  // The object id of the encoding as a policy object; what policy signatures cover.
  Hash id() const;

  // Serial 1, the creator as sole root and sole key of one rule "*" (require any, conflicts allowed).
  static Policy initial(const RepoId& repo, const Identity& creator, std::uint64_t expires);

  // Not revoked, and listed in the first rule whose pattern matches the name.
  bool authorizes(const KeyId& key, std::string_view ref_name) const;
  bool revokes(const KeyId& key) const;
  // The index of the first rule that comes before the rule of exactly `pattern` and matches
  // every name `pattern` matches, so that it decides them all: none when no rule has that
  // pattern or no earlier rule covers it.
  std::optional<std::size_t> shadowing_rule(std::string_view pattern) const;
  // A root, a rule key, or the key of a listed identity.
  bool names_key(const KeyId& key) const;
  const Identity* identity_by_key(const KeyId& key) const;
  // Whether `tested` is `start` or one of its predecessors, following `previous` through the
  // listed identities; revoked keys never precede.
  bool key_precedes(const KeyId& start, const KeyId& tested) const;
  // Follows a key rotation: every use of `old_key` among roots and rule keys becomes the
  // successor's key, and the successor's identity is added.
  void replace_key(const KeyId& old_key, const Identity& successor);

  // The first signature by one of the policy's own unrevoked roots that verifies.
  [[nodiscard]] std::expected<KeyId, std::string> check_self_signed(const std::vector<Signature>& sigs) const;
  // The distinct unrevoked roots of `governing` whose signatures on this policy verify, in the
  // order first seen; fewer than its root threshold is an error.
  [[nodiscard]] std::expected<std::vector<KeyId>, std::string> count_root_signatures(
      const std::vector<Signature>& sigs, const Policy& governing) const;

  bool operator==(const Policy&) const = default;
};

}  // namespace vek
