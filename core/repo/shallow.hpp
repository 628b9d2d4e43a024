#pragma once
// The shallow boundary kept up to date as history arrives: `.vek/shallow` lists the changes
// that stored changes depend on but that are not stored (read with Repo::shallow_boundary).
#include <span>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"

namespace vek {
class Repo;
}

namespace vek::repo {

// Whether `.vek/shallow` names at least one boundary change.
bool is_shallow(const Repo& repo);

// After changes were received: drops the members now stored and adds the received changes'
// dependencies that are not; `.vek/shallow` is written anew in ascending order, or removed once
// the boundary is empty.
[[nodiscard]] Result<void> update_shallow_boundary(Repo& repo, std::span<const Hash> received);

// A failure to read what a shallow repository left on its remote, told as that rather than as
// the store's "object ... not found", which reads as damage: "change #{} lies beyond the shallow
// boundary; `vek deepen` brings more" when `asked` itself is missing, else the same of what
// `asked` starts from. Any other error comes back as it was.
[[nodiscard]] Error beyond_boundary(Repo& repo, const Hash& asked, Error error);

}  // namespace vek::repo
