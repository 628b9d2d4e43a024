#pragma once
// Checkout's look at the working copy before it moves it: is it still what the manifest
// records? The quick status answers that by reading every racy file; checkout judges every
// file by its metadata and reads a racy one only where it writes over it or removes it. A
// file it keeps keeps its manifest entry, and the new manifest keeps the old written time (or
// the time the check began, when that is earlier), so an entry racy before is racy still: the
// next look reads the file, and an edit made in the same clock tick as the last record of it
// is found then, never written over, removed or vouched for by its time.
#include "core/error/error.hpp"
#include "core/worktree/beneath.hpp"
#include "core/worktree/manifest.hpp"

namespace vek {
class Repo;
}

namespace vek::checkout {

struct CleanCheck {
  bool clean = false;  // nothing differs, racy files left unread aside
  u128 written = 0;    // the written time of the new manifest
  bool all_walked = false;  // clean, and every row met by the walk (compared: links too)
};

// With no manifest, an uncommitted one, or subrepos, the answer is not clean, as for the
// quick status of a command that needs no conflicts (snapshot::files_unchanged). Otherwise one walk compares every file with its entry by size,
// executable bit and time, and by content where the time differs.
[[nodiscard]] Result<CleanCheck> check_clean(Repo& repo, const Manifest& manifest);

// True for an entry the check judged without its content although it is racy: the checkout
// must prove it (unproven_differs) before writing over it or removing it.
bool left_unproven(const ManifestEntry& entry, u128 written);

// The file at `path` against its entry, by content (a link by its target): true when it
// differs, is missing or cannot be read.
bool unproven_differs(const repo::Beneath& root, std::string_view path, const ManifestEntry& entry);

}  // namespace vek::checkout
