#pragma once
// Whether a snapshot must write the manifest again, decided in two steps so that the manifest
// read for the scan can be let go of as soon as the scan is done: a large tree's manifest (its
// rows and its mapped text) is otherwise held through the build and the recording of the change.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/worktree/scan_manifest.hpp"
#include "core/worktree/scan_map.hpp"

namespace vek::snapshot {

class ManifestCheck {
 public:
  // Right after the scan, with the manifest it read (none: the manifest is to be written).
  // Compares every row with what the scan found and keeps the little the second step needs.
  static ManifestCheck note(const std::optional<ScanManifest>& manifest, const ScanMap& scan);
  // After the build, with the same scan map (changed only where the build may change it: the
  // digests of files the scan left unread, graph keys, recorded modes): whether what the
  // manifest records differs from what this snapshot found.
  bool stale(bool conflicted, bool uncommitted, const ScanMap& scan, const std::map<std::string, Hash>& stored) const;
  // Known stale from the scan alone: stale() will answer true whatever the build finds.
  bool stale_from_scan() const { return stale_; }

 private:
  bool stale_ = true;
  bool conflicted_ = false;
  bool uncommitted_ = false;
  std::vector<std::uint8_t> executable_;  // each row's bit, in the scan's order
  std::map<std::string, Hash, std::less<>> content_hashes_;  // of the rows that record one
};

}  // namespace vek::snapshot
