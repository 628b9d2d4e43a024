#pragma once
// Identities travel with what they sign. A repository that takes in a bookmark's or a tag's
// attestation must hold the signer's identity to check it, and the objects that carry
// identities (changes, seals) come along only when there are changes to send. So fetch asks for
// the identities of the signers it lacks, and push sends the identities of the signers the
// remote may lack.
#include <set>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"

namespace vek {
class Repo;
}

namespace vek::sync {

class Transport;

// The identities behind the attestations of one refs reply, for a fetch.
class SignerIdentities {
 public:
  SignerIdentities(Repo& repo, Transport& transport, const RefsReply& refs)
      : repo_(repo), transport_(transport), refs_(refs) {}

  // Before `attestation` is checked: when this repository lacks the identity of its first
  // signer (the one checked), asks the remote once, in one `objects` request, for the identity
  // of every first signer in the reply that it lacks. What comes back is kept only when it is
  // the identity asked for; a remote that does not send it leaves the check to say so.
  [[nodiscard]] Result<void> before_check(const std::optional<SignedAttestation>& attestation);

 private:
  Repo& repo_;
  Transport& transport_;
  const RefsReply& refs_;
  bool asked_ = false;
};

// Stores the identities among `objects` whose ids are in `wanted`, each checked to be the
// identity its id names; anything else is passed over.
[[nodiscard]] Result<void> keep_identities(Repo& repo, const std::vector<BundleObject>& objects,
                                           const std::set<Hash>& wanted);

// The first signer of each attestation the remote showed in its refs reply, and the key of each
// identity its policy lists: the identities the remote is known to hold.
std::set<Hash> identities_held_by(const RefsReply& refs);

// The identities this repository holds of the first signers of `attests` that `held` does not
// name, so that the remote can check them.
[[nodiscard]] Result<std::vector<Hash>> signer_identities_to_send(Repo& repo,
                                                                  const std::vector<const SignedAttestation*>& attests,
                                                                  const std::set<Hash>& held);

// Appends to the bundle the identities this repository holds of the first signers of `attests`
// that neither the bundle carries already nor `held` names, so that the remote can check them.
[[nodiscard]] Result<void> send_signer_identities(Repo& repo, Bundle& bundle,
                                                  const std::vector<const SignedAttestation*>& attests,
                                                  const std::set<Hash>& held);

}  // namespace vek::sync
