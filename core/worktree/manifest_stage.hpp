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
  std::optional<store::StagedFile> staged;       // written, not yet synced
  bool conflicted = false, uncommitted = false;  // the flags written
  // For each entry the snapshot may still change (a touched tree's may be every one): the
  // entry, the hash of the line written for it and, for an entry of no digest, the digest its
  // content gave (and which content that was).
  struct Settling {
    const ScanMap::value_type* item = nullptr;
    Hash line;
    const Bytes* content = nullptr;
    std::optional<Hash> digest;
  };
  std::vector<Settling> settling;  // in path order
};

// Content hashes the snapshot will likely store, by path: the old manifest's, which a touched
// but unchanged opaque file gets again.
using ForeseenContentHashes = std::map<std::string, Hash, std::less<>>;

// stage_scan's text for the scan as it stands, with these flags (the old manifest's, most
// often the final ones) and, for an entry without a content hash, the foreseen one; written
// under a temporary name and not synced. For a scan whose lines already differ from the old
// manifest's (a path, size, time or digest), which is not compared: it is never kept as it is.
[[nodiscard]] Result<EarlyManifest> stage_scan_early(const ManifestFile& file, const std::filesystem::path& root,
                                                     bool conflicted, bool uncommitted, const ScanMap& scan,
                                                     const ForeseenContentHashes& foreseen);

// What stage_scan would answer for the same scan (its entries since changed only where the
// snapshot changes them) and these flags and content hashes, made from `early`: its flags
// corrected and synced. `stands` is false when a line differs from the early one (one the
// snapshot changed, or one a stored content gives another content hash): the caller stages anew.
struct EarlyOutcome {
  bool stands = false;
  std::optional<store::StagedFile> staged;
};
[[nodiscard]] Result<EarlyOutcome> confirm_early(const ManifestFile& file, const std::filesystem::path& root,
                                                 EarlyManifest early, bool conflicted, bool uncommitted,
                                                 const ScanMap& scan, const std::map<std::string, Hash>& content_hashes);

}  // namespace vek::manifest
