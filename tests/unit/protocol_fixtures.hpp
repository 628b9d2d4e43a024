/*
 * Signs each record over its own id with one generated key, so key id, repository id and
 * signatures agree across all records a test takes from the shared signer.
 */
#pragma once
// Signed attestations and policies for the sync message tests: one signer, made once.
#include "core/attest/attestation.hpp"
#include "core/attest/policy.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/secret.hpp"
#include "core/protocol/signed.hpp"
#include "tests/unit/change_fixtures.hpp"

namespace vek::testing {

struct ProtocolSigner {
  // Declaration order matters: identity is built from secret and key from identity, and members
  // initialise in the order written.
  Secret secret = Secret::generate();
  Identity identity = Identity::from_seeds(secret, "Ada", "ada@example.org", 1);
  KeyId key = identity.key_id();
  RepoId repo = [] {
    RepoId r;
    r.bytes.fill(0x42);
    return r;
  }();

  static const ProtocolSigner& get() {
    static const ProtocolSigner s;
    return s;
  }

  SignedAttestation ref_attestation(const std::string& name, std::uint64_t serial) const {
    Attestation a;
    a.body = RefBody{name, filled_hash(1), filled_hash(2), serial};
    a.repo = repo;
    // The clock follows the serial: serial 3 gives 1003, so later serials also carry later times.
    a.hlc = Hlc{1000 + serial, 0};
    return {a, {identity::sign(secret, SigningDomain::Attest, key, a.id())}};
  }
  SignedPolicy policy(std::uint64_t serial) const {
    Policy p = Policy::initial(repo, identity, 0);
    p.serial = serial;
    return {p, {identity::sign(secret, SigningDomain::Policy, key, p.id())}};
  }
};

}  // namespace vek::testing
