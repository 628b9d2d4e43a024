/*
 * Turns rendered files into the scan entries a change is built from. The overlay walks the union
 * of two renderings' paths, picks a side for each and converts the chosen file, and the first file
 * that cannot be converted fails the whole overlay.
 */
#include "core/ops/rewrite/target_files.hpp"

#include <algorithm>
#include <set>

namespace vek::rewrite {

Result<std::optional<ScannedEntry>> target_entry(Repo& repo, const std::string& path, const MaterializedFile& file,
                                                 const MaterializedState& base) {
  ScannedEntry e;
  e.kind = file.kind;
  e.executable = file.mode.exec;
  switch (file.content.kind) {
    case MaterializedContent::Kind::Directory: return std::optional<ScannedEntry>{};
    case MaterializedContent::Kind::Text:
      e.content = std::make_shared<const Bytes>(file.content.bytes);
      return std::optional<ScannedEntry>{std::move(e)};
    case MaterializedContent::Kind::Versions: break;
  }
  // With no version to name, the file gives no entry, as a directory does.
  if (file.content.versions.empty()) return std::optional<ScannedEntry>{};
  const Hash& content = file.content.versions.front();
  auto there = base.files.find(path);
  // Any version the base holds here will do, not just its first: for base versions X and Y,
  // content Y skips the store lookup.
  const bool same = there != base.files.end() && there->second.content.kind == MaterializedContent::Kind::Versions &&
                    std::find(there->second.content.versions.begin(), there->second.content.versions.end(), content) !=
                        there->second.content.versions.end();
  if (!same && !repo.store.contains(content)) {
    // Possibly a lazy repository's: reading fetches it, or says why it cannot be had.
    auto bytes = repo.read_object(content);
    if (!bytes)
      return fail_msg(path + ": its content #" + content.to_hex_prefix(12) + " cannot be read (" +
                      bytes.error().to_string() + "); nothing was changed");
  }
  // The buffer is empty but not null. The hash carries the identity, so readers must check
  // content_hash before using these bytes, as pair_renames does.
  e.content = std::make_shared<const Bytes>();
  e.content_hash = content;
  return std::optional<ScannedEntry>{std::move(e)};
}

Result<ScanMap> overlay_files(Repo& repo, const MaterializedState& a, const MaterializedState& b,
                              const std::function<bool(std::string_view)>& from_a, const MaterializedState& base) {
  // The views point at keys inside a and b; a path in both is visited once.
  std::set<std::string_view> paths;
  for (const auto& [p, f] : a.files) paths.insert(p);
  for (const auto& [p, f] : b.files) paths.insert(p);
  ScanMap out;
  for (std::string_view p : paths) {
    const MaterializedState& chosen = from_a(p) ? a : b;
    auto it = chosen.files.find(std::string(p));
    // There is no fallback: a path only in b is dropped when from_a holds for it.
    if (it == chosen.files.end()) continue;
    auto entry = target_entry(repo, it->first, it->second, base);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry) out.emplace(it->first, std::move(**entry));
  }
  return out;
}

}  // namespace vek::rewrite
