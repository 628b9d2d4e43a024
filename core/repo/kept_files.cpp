/*
 * Keeps small cache directories bounded and their files verifiable. A write puts a checksum in
 * front of the body, replaces the file and then prunes the directory; a reader passes the file's
 * bytes to `checked_body` to get the body back. Pruning and tree removal ignore failed deletions.
 */
#include "core/repo/kept_files.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/store/atomic.hpp"

namespace vek::repo {

void keep_newest_files(fs::FileSystem& files, const std::filesystem::path& dir, std::size_t keep) {
  auto listed = files.list_dir(dir);
  // The listing also counts directories and temporary files, so a total within `keep` already
  // settles it without a `stat` per file.
  if (!listed || listed->size() <= keep) return;
  std::vector<std::pair<fs::FileTime, std::string>> kept;
  for (const auto& e : *listed) {
    if (e.is_dir || store::is_temporary_name(e.name)) continue;
    auto info = files.stat(dir / e.name);
    // A file whose time cannot be read is neither counted nor removed.
    if (info && info->mtime) kept.emplace_back(*info->mtime, e.name);
  }
  if (kept.size() <= keep) return;
  // Newest first, so everything from index `keep` on goes: times 5, 9, 7 with `keep` 2 sort to 9,
  // 7, 5 and the file from 5 is removed.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = keep; i < kept.size(); ++i) (void)files.remove_file(dir / kept[i].second);
}

void remove_cache_tree(fs::FileSystem& files, const std::filesystem::path& root) {
  auto nodes = files.list_dir(root);
  if (!nodes) return;
  for (const auto& node : *nodes) {
    if (!node.is_dir) continue;
    const std::filesystem::path dir = root / node.name;
    if (auto kept = files.list_dir(dir))
      for (const auto& e : *kept) (void)files.remove_file(dir / e.name);
    (void)files.remove_dir(dir);
  }
  (void)files.remove_dir(root);
}

bool write_checked_file(fs::FileSystem& files, const std::filesystem::path& dir, const std::string& name,
                        ByteView body, std::size_t keep) {
  const ByteView pieces[] = {body};
  return write_checked_file(files, dir, name, pieces, keep);
}

bool write_checked_file(fs::FileSystem& files, const std::filesystem::path& dir, const std::string& name,
                        std::span<const ByteView> body, std::size_t keep) {
  if (!files.create_dirs(dir, store::kDirMode)) return false;
  hash::Hasher hasher;
  for (const ByteView piece : body) hasher.update(piece);
  const Hash sum = hasher.finalize();
  std::vector<std::string_view> pieces;
  pieces.reserve(body.size() + 1);
  // This piece points into `sum`, which has to live until the write below is done.
  pieces.emplace_back(reinterpret_cast<const char*>(sum.bytes.data()), sum.bytes.size());
  for (const ByteView piece : body) pieces.emplace_back(reinterpret_cast<const char*>(piece.data()), piece.size());
  if (!store::replace_unsynced_pieces(dir / name, pieces, store::kFileMode, files)) return false;
  keep_newest_files(files, dir, keep);
  return true;
}

std::optional<ByteView> checked_body(ByteView file) {
  if (file.size() < 32) return std::nullopt;
  const ByteView body = file.subspan(32);
  // The length check above makes this 32-byte read valid; a file of exactly 32 bytes can pass with
  // an empty body. The result is a view into `file`, not a copy.
  if (!std::equal(file.begin(), file.begin() + 32, hash::blake3(body).bytes.begin())) return std::nullopt;
  return body;
}

}  // namespace vek::repo
