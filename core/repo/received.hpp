#pragma once
// What taking in a bundle leaves to be written beside the stored objects: the received
// signatures that verified and the seal index entries. A caller that decides on more than the
// bundle (applying a push) writes them only once it keeps the objects.
#include <map>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/identity/signature.hpp"

namespace vek {

struct ReceivedSignatures {
  std::map<Hash, std::vector<Signature>> signatures;  // object id -> verified signatures, in bundle order
  std::map<Hash, std::vector<Hash>> seals;            // change -> the received seals that list it
  bool empty() const { return signatures.empty() && seals.empty(); }
};

struct StagedBundle {
  std::vector<Hash> changes;  // taken in, stored ones first
  ReceivedSignatures keep;
};

}  // namespace vek
