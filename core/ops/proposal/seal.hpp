#pragma once
// Sealing a proposal: every change it names, in seals of at most SealBody::kMaxHashes changes.
#include <cstddef>
#include <span>
#include <vector>

#include "core/attest/attestation.hpp"
#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ops/proposal/document.hpp"

namespace vek {
class Repo;
}

namespace vek::proposal {

// The hashes of the document's changes in order, duplicates kept; "the proposal has no changes
// to seal" when none is valid.
[[nodiscard]] Result<std::vector<Hash>> changes_to_seal(const Json& doc);

// Consecutive runs of at most `limit` hashes, in order.
std::vector<std::vector<Hash>> seal_groups(std::span<const Hash> hashes, std::size_t limit = SealBody::kMaxHashes);

// One seal per group, signed with the user's key; their ids. The first failure ends it, and
// the seals made before it stay stored.
[[nodiscard]] Result<std::vector<Hash>> seal_all(Repo& repo, std::span<const Hash> hashes);

}  // namespace vek::proposal
