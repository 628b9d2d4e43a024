#pragma once
// Checkout's look at the working copy before it moves it: is it still what the manifest
// records? The quick status answers that by reading every racy file; checkout reads only
// those it could not leave racy. A file the checkout keeps as it is keeps its manifest entry,
// and the new manifest is written with the time the check began, so an entry that lay in the
// racy window then still lies in it: the next look reads the file, and an edit made in the
// same clock tick as the last record of it is found then, never lost. Files the checkout
// writes over or removes are compared by content before anything is written (unproven).
#include "core/error/error.hpp"
#include "core/repo/beneath.hpp"
#include "core/repo/manifest.hpp"

namespace vek {
class Repo;
}

namespace vek::checkout {

struct CleanCheck {
  bool clean = false;    // nothing differs, racy entries still in the window aside
  u128 checked_at = 0;   // the clock when the check began: the new manifest's written time
};

// With no manifest, a conflicted or uncommitted one, or subrepos, the answer is not clean,
// as for the quick status. Otherwise one walk compares every file with its entry: by
// content where the entry is racy and leaves the window by `checked_at`, else by size,
// executable bit and time (and by content when the time differs).
[[nodiscard]] Result<CleanCheck> check_clean(Repo& repo, const Manifest& manifest);

// True for an entry the check judged without its content although it is racy: the checkout
// must prove it (unproven_differs) before writing over it or removing it.
bool left_unproven(const ManifestEntry& entry, u128 written, u128 checked_at);

// The file at `path` against its entry, by content (a link by its target): true when it
// differs, is missing or cannot be read.
bool unproven_differs(const repo::Beneath& root, std::string_view path, const ManifestEntry& entry);

}  // namespace vek::checkout
