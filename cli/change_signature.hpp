#pragma once
// The signature verdict on a change that log and show print: unsigned, or what checking the
// change's own signatures found.
#include <expected>

#include "cli/ui/display.hpp"
#include "core/error/error.hpp"
#include "core/hash/hash.hpp"

namespace vek {
class Repo;
}

namespace vek::cli {

// Unsigned when the change has no signature; else the first signature that verifies (stored
// identity, the author or one of its delegates, not expired when the change was made), else
// invalid with the last failure. Revocation and seals are not consulted.
[[nodiscard]] Result<ui::SignatureStatus> change_signature(Repo& repo, const Hash& change);

}  // namespace vek::cli
