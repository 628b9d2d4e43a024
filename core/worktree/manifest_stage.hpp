#pragma once
// A manifest written and synced ahead of the operation it vouches for, put in place after it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/store/staged_file.hpp"
#include "core/worktree/manifest.hpp"

namespace vek::manifest {

// write_scan up to the last step: the new file is synced under a temporary name beside the
// manifest, for the caller to place. None when the manifest would be kept as it is.
[[nodiscard]] Result<std::optional<store::StagedFile>> stage_scan(const ManifestFile& file,
                                                                  const std::filesystem::path& root, bool conflicted,
                                                                  bool uncommitted, const ScanMap& scan,
                                                                  const std::map<std::string, Hash>& content_hashes);

}  // namespace vek::manifest
