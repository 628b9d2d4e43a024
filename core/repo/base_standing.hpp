#pragma once
// Where the current bookmark stands against the working copy's base: the same heads, ahead of
// it (a push received, a commit in another workspace, a land or pull that left the files), or
// somewhere else. For status, which says so: files that lack the bookmark's changes look clean.
#include <span>

#include "core/hash/hash.hpp"

namespace vek {

class Repo;

namespace repo {

enum class BaseStanding : unsigned char { OnHeads, Ahead, Elsewhere };

// `base` and `heads` sorted. Ahead when every base head is found among the bookmark's history
// within a short walk down from its heads; a longer way, or a change that cannot be read, says
// Elsewhere, which is also true. Reads only change headers, and only when the two differ.
BaseStanding base_standing(Repo& repo, std::span<const Hash> base, std::span<const Hash> heads);

}  // namespace repo
}  // namespace vek
