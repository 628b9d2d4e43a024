#include "core/ops/snapshot/manifest_check.hpp"

namespace vek::snapshot {

ManifestCheck ManifestCheck::note(const std::optional<ScanManifest>& m, const ScanMap& scan) {
  ManifestCheck out;
  if (!m || m->size() != scan.size()) return out;
  out.conflicted_ = m->conflicted;
  out.uncommitted_ = m->uncommitted;
  // Both in path order, no path twice: equal sizes and equal paths one by one mean the same set.
  auto e_at = scan.begin();
  bool same = true;
  out.executable_.reserve(scan.size());
  m->each_in_order([&](std::string_view recorded_path, const ScanManifest::Row& recorded) {
    const auto& [path, e] = *e_at;
    ++e_at;
    same = recorded_path == path;
    if (!same) return false;
    out.executable_.push_back(recorded.executable() ? 1 : 0);
    if (e.streamed) {  // hashed by the scan, its bytes not kept
      same = recorded.size() == e.stat->size && recorded.mtime_ns() == e.stat->mtime_ns && recorded.digest() == *e.digest;
      if (recorded.has_content_hash()) out.content_hashes_.emplace(std::string(path), *m->content_hash(recorded));
      return same;
    }
    if (e.stat && (recorded.size() != e.stat->size || recorded.mtime_ns() != e.stat->mtime_ns)) return same = false;
    if (recorded.has_content_hash()) out.content_hashes_.emplace(std::string(path), *m->content_hash(recorded));
    // Vouched for by this very manifest's entry, or read and found the same; a file left
    // unread gets the digest of what the build reads (or the snapshot fails).
    if (e.digest || e.unread) return true;
    const ByteView content = e.content ? ByteView(*e.content) : ByteView{};
    same = recorded.digest() == hash::blake3(content);
    return same;
  });
  out.stale_ = !same;
  return out;
}

bool ManifestCheck::stale(bool conflicted, bool uncommitted, const ScanMap& scan,
                          const std::map<std::string, Hash>& stored) const {
  if (stale_ || conflicted_ != conflicted || uncommitted_ != uncommitted) return true;
  if (executable_.size() != scan.size()) return true;
  std::size_t i = 0;
  for (const auto& [path, e] : scan) {
    // Kept, it would go on recording an older executable bit for a file whose mode alone
    // changed: every later quick status, dirty test and scan would take it for changed.
    if ((executable_[i++] != 0) != e.executable) return true;
    // A changed file never keeps a graph key.
    if (!e.clean && e.graph_key) return true;
  }
  for (const auto& [path, h] : stored) {
    auto recorded = content_hashes_.find(path);
    if (recorded == content_hashes_.end() || recorded->second != h) return true;
  }
  return false;
}

}  // namespace vek::snapshot
