#pragma once
// Tags as the tag commands list them and as peers send and receive them.
#include <optional>
#include <string>
#include <vector>

#include "core/attest/attestation.hpp"
#include "core/hash/hash.hpp"
#include "core/identity/signature.hpp"
#include "core/protocol/messages.hpp"

namespace vek {

// One tag of the current view.
struct TagRecord {
  std::string name;
  Hash state{};              // the state object
  std::vector<Hash> heads;   // ascending
  std::string message;       // from the tag attestation; empty without one
  std::optional<std::string> signer;  // the stored identity of the first signature's key (not verified)
};

// A tag attestation found through its pointer file.
struct StoredTagAttestation {
  Hash id{};
  Attestation attestation;
  std::vector<Signature> signatures;
};

namespace tags {
// Names of received tags: refused before anything is written when empty, "." or "..", or
// holding a NUL byte; they become file names under `.vek/attest/tags/`.
bool is_acceptable_received_name(std::string_view name);
}  // namespace tags

}  // namespace vek
