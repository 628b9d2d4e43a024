/*
 * Serves blobs and objects from the repository's store, and keeps the encoded graphs of files in a
 * cache on disk. A reader lists the names kept for a node, picks one and maps it; a builder may
 * hand its encoding back to be written, as the source's mode allows. Failures around the cache
 * come out as an empty list or no value, so callers just build the graph. The free functions count
 * and delete the cache's directories.
 */
#include "core/repo/repo_blob_source.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "core/repo/file_views.hpp"
#include "core/repo/kept_files.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek {

namespace {

// .vek/index/graphs/<node>/<key>-<edits>: the graph's checksum, then its canonical encoding.
// A cache: a file that is missing, torn or does not check is passed over and the graph built
// anew.
std::filesystem::path kept_root(const Repo& repo) { return repo.repo_dir / "index" / "graphs"; }
std::filesystem::path kept_dir(const Repo& repo, const NodeId& node) { return kept_root(repo) / node.to_hex(); }

// A kept graph's file name: its key in hex, "-", the count of edits it holds.
std::string kept_name(const BlobSource::KeptName& name) {
  // The key is 64 hex digits, so the "-" falls at index 64, where kept_graphs() looks for it;
  // change the two together.
  return name.key.to_hex() + "-" + std::to_string(name.edits);
}

}  // namespace

void repo::forget_kept_graphs(Repo& repo) {
  // The views of those graphs' renderings go with them.
  repo::forget_file_views(repo);
  repo::remove_cache_tree(repo.file_system(), kept_root(repo));
}

std::size_t repo::kept_cache_files(Repo& repo) {
  std::size_t n = 0;
  // Each directory under either root adds one; a root that cannot be listed adds nothing.
  for (const auto& root : {kept_root(repo), repo::file_views_root(repo)})
    if (auto dirs = repo.file_system().list_dir(root))
      for (const auto& d : *dirs) n += d.is_dir ? 1 : 0;
  return n;
}

std::vector<std::filesystem::path> repo::kept_graph_dirs_of(Repo& repo, const std::function<bool(const NodeId&)>& nodes) {
  std::vector<std::filesystem::path> out;
  auto dirs = repo.file_system().list_dir(kept_root(repo));
  if (!dirs) return out;
  for (const auto& d : *dirs) {
    // A name that is no node id is passed over, so removal is only offered directories that
    // kept_dir() could have named.
    auto node = d.is_dir ? NodeId::from_hex(d.name) : std::nullopt;
    if (node && nodes(*node)) out.push_back(kept_root(repo) / d.name);
  }
  return out;
}

void repo::remove_kept_graph_dirs(fs::FileSystem& files, std::span<const std::filesystem::path> dirs) {
  // The files go before their directory. Failures are ignored, and one stubborn entry does not
  // stop the rest.
  for (const auto& dir : dirs) {
    if (auto kept = files.list_dir(dir))
      for (const auto& e : *kept) (void)files.remove_file(dir / e.name);
    (void)files.remove_dir(dir);
  }
}

void repo::forget_kept_graphs_of(Repo& repo, const std::function<bool(const NodeId&)>& nodes) {
  remove_kept_graph_dirs(repo.file_system(), kept_graph_dirs_of(repo, nodes));
}

Result<std::vector<Bytes>> RepoBlobSource::read_blobs(std::span<const Hash> blobs) {
  return repo_->read_blob_content(blobs);
}

StoreResult<std::shared_ptr<const store::ObjectView>> RepoBlobSource::view_object(const Hash& id) {
  return store::view_object(repo_->store, id);
}

std::vector<BlobSource::KeptName> RepoBlobSource::kept_graphs(const NodeId& node) {
  std::vector<KeptName> out;
  if (kept_ == Kept::None) return out;
  auto listed = repo_->file_system().list_dir(kept_dir(*repo_, node));
  if (!listed) return out;
  for (const auto& e : *listed) {
    const std::string_view name = e.name;
    // 66 is 64 hex digits, the "-" and at least one digit; the size is tested first so that
    // name[64] is in range.
    if (e.is_dir || name.size() < 66 || name[64] != '-') continue;
    auto key = Hash::from_hex(name.substr(0, 64));
    std::size_t edits = 0;
    const auto digits = name.substr(65);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), edits);
    // The digits must be used up: "12" gives 12 edits, while "12x" or a number too large for
    // size_t is skipped.
    if (!key || ec != std::errc{} || end != digits.data() + digits.size()) continue;
    out.push_back(KeptName{*key, edits});
  }
  return out;
}

std::optional<BlobSource::KeptBytes> RepoBlobSource::kept_graph(const NodeId& node, const KeptName& name) {
  if (kept_ == Kept::None) return std::nullopt;
  // Mapped: a large graph is read where the page cache holds it, not copied into fresh memory.
  auto file = repo_->file_system().map_file(kept_dir(*repo_, node) / kept_name(name), 64 * 1024);
  if (!file) return std::nullopt;
  auto owner = std::make_shared<const fs::FileBytes>(std::move(*file));
  auto body = repo::checked_body(owner->view());
  if (!body) return std::nullopt;
  // The body is a view into the mapping, so the owner travels with it and keeps the mapping alive.
  return KeptBytes{owner, *body};
}

void RepoBlobSource::keep_graph(const NodeId& node, const KeptName& name, ByteView encoded) {
  if (kept_ != Kept::OfferAndKeep) return;
  (void)repo::write_checked_file(repo_->file_system(), kept_dir(*repo_, node), kept_name(name), encoded,
                                 repo::kKeptGraphsPerFile);
}

}  // namespace vek
