#pragma once
// The signature verdict on a change that log and show print: unsigned, or what checking the
// change's own signatures found.
#include <expected>
#include <span>
#include <vector>

#include "cli/ui/display.hpp"
#include "core/error/error.hpp"
#include "core/hash/hash.hpp"

namespace vek {
class Repo;
}

namespace vek::cli {

// The repository's verdict on the change: its own signatures, then the seals that cover it,
// with the signer's revocation.
[[nodiscard]] Result<ui::SignatureStatus> change_signature(Repo& repo, const Hash& change);
// The same for each of a page of changes, in order, their signatures checked in parallel.
[[nodiscard]] std::vector<Result<ui::SignatureStatus>> change_signatures(Repo& repo, std::span<const Hash> changes);

// False only when the store holds no signature at all (no signature directory): a long
// listing then skips looking for each change's signatures.
bool store_may_hold_signatures(const Repo& repo);

}  // namespace vek::cli
