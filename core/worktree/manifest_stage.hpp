#pragma once
// A manifest written and synced ahead of the operation it vouches for, put in place after it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/staged_file.hpp"
#include "core/worktree/manifest.hpp"

namespace vek::manifest {

// write_scan up to the last step: the new file is synced under a temporary name beside the
// manifest, for the caller to place. None when the manifest would be kept as it is.
[[nodiscard]] Result<std::optional<store::StagedFile>> stage_scan(const ManifestFile& file,
                                                                  const std::filesystem::path& root, bool conflicted,
                                                                  bool uncommitted, const ScanMap& scan,
                                                                  const std::map<std::string, Hash>& content_hashes);

// A manifest written from a scan before the snapshot knows all it says: a large tree's
// manifest is mostly its scan's lines, written beside the render instead of after it.
struct EarlyManifest {
  std::optional<store::StagedFile> staged;  // written, not yet synced
  bool conflicted = false, uncommitted = false;  // the flags written
  u128 latest = 0;                               // the latest time of its entries
  // The old manifest's written time, when its text is this one's but for that time.
  std::optional<u128> old_written;
  // The line written for each entry the snapshot may still change, with the entry.
  std::vector<std::pair<const ScanMap::value_type*, std::string>> settling;
};

// stage_scan's text for the scan as it stands, with these flags (the old manifest's, most
// often the final ones), written under a temporary name and not synced.
[[nodiscard]] Result<EarlyManifest> stage_scan_early(const ManifestFile& file, const std::filesystem::path& root,
                                                     bool conflicted, bool uncommitted, const ScanMap& scan);

// What stage_scan would answer for the same scan (its entries since changed only where the
// snapshot changes them) and these flags and content hashes, made from `early`: its flags
// corrected and synced, or dropped when the manifest would be kept as it is. `stands` is false
// when a line the snapshot changed differs from the early one: the caller stages anew.
struct EarlyOutcome {
  bool stands = false;
  std::optional<store::StagedFile> staged;
};
[[nodiscard]] Result<EarlyOutcome> confirm_early(const ManifestFile& file, const std::filesystem::path& root,
                                                 EarlyManifest early, bool conflicted, bool uncommitted,
                                                 const ScanMap& scan, const std::map<std::string, Hash>& content_hashes);

}  // namespace vek::manifest
